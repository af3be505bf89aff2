#pragma once
// ConfigError: every way loading the configuration can fail. Display text for people, debug form
// for the start-up diagnostic line ("Error: " + debug form). A plain movable value.

#include <string>
#include <variant>

#include "error/io_failure.hpp"

namespace quellbox::error {

// The YAML reader's failure: its message, which already names the line and column when it has them.
struct ParseFailure {
    std::string message;
};

struct NotFound {
    std::string text;
};

struct Validation {
    std::string text;
};

class ConfigError {
  public:
    enum class Kind { FileRead, Parse, NotFound, Validation };

    static ConfigError file_read(IoFailure failure) { return ConfigError{std::move(failure)}; }
    static ConfigError parse(std::string message) { return ConfigError{ParseFailure{std::move(message)}}; }
    static ConfigError not_found(std::string text) { return ConfigError{NotFound{std::move(text)}}; }
    static ConfigError validation(std::string text) { return ConfigError{Validation{std::move(text)}}; }

    Kind kind() const { return static_cast<Kind>(payload_.index()); }

    // "Failed to read configuration file: {}", "Failed to parse configuration: {}",
    // "Configuration file not found: {}", "Invalid configuration: {}".
    std::string display() const;
    // Kind name, then the payload's debug form in parentheses: Validation("server.bind must not be empty").
    std::string debug() const;
    // The wrapped failure's message (FileRead, Parse); empty for the text kinds, which have no cause.
    std::string cause_message() const;
    bool has_cause() const { return kind() == Kind::FileRead || kind() == Kind::Parse; }

  private:
    using Payload = std::variant<IoFailure, ParseFailure, NotFound, Validation>;
    explicit ConfigError(Payload payload) : payload_(std::move(payload)) {}

    Payload payload_;
};

}  // namespace quellbox::error
