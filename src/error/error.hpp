#pragma once
// Error: the one error type of the system. Each error has one of twelve kinds; the kind fixes the text
// prefix, the HTTP status, the machine-readable code and whether a wrapped failure (the cause) is held.
// Fallible operations return Result<T>; types::to_response turns an error into the client's JSON answer.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "error/config_error.hpp"
#include "error/http_failure.hpp"
#include "error/io_failure.hpp"
#include "error/json_failure.hpp"

namespace quellbox::error {

enum class ErrorKind {
    Config,
    Http,
    Json,
    Llm,
    Intent,
    Image,
    Io,
    Timeout,
    InvalidRequest,
    Upstream,
    Routing,
    ToolExecution,
};

inline constexpr int kErrorKindCount = 12;

struct ErrorKindInfo {
    std::string_view name;    // "Config", used in the diagnostic form
    std::string_view prefix;  // "Configuration error: "
    unsigned status;          // 500
    std::string_view code;    // "CONFIG_ERROR"
};

const ErrorKindInfo& info(ErrorKind kind);

class Error {
  public:
    using Payload = std::variant<std::string, ConfigError, HttpFailure, JsonFailure, IoFailure>;

    Error(ErrorKind kind, std::string text);
    static Error config(ConfigError failure) { return Error{std::move(failure), ErrorKind::Config}; }
    static Error http(HttpFailure failure) { return Error{std::move(failure), ErrorKind::Http}; }
    static Error json(JsonFailure failure) { return Error{std::move(failure), ErrorKind::Json}; }
    static Error io(IoFailure failure) { return Error{std::move(failure), ErrorKind::Io}; }
    static Error upstream(std::string text) { return Error(ErrorKind::Upstream, std::move(text)); }

    ErrorKind kind() const { return kind_; }
    const Payload& payload() const { return payload_; }
    bool has_cause() const { return !std::holds_alternative<std::string>(payload_); }

    // The kind's prefix followed by the payload's own text (for Http, the top-level message only).
    std::string text() const;
    // Kind name with the payload's diagnostic form in parentheses: Upstream("Failed to call upstream: ...").
    std::string diagnostic() const;

  private:
    Error(Payload payload, ErrorKind kind) : kind_(kind), payload_(std::move(payload)) {}

    ErrorKind kind_;
    Payload payload_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace quellbox::error
