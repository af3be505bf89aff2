/*
 * Turns a configuration error into text in three forms: a sentence for people, a debug form that
 * names the kind, and the bare message of the underlying cause. Each one switches on kind() and
 * takes the matching alternative out of payload_; if the two ever disagreed, std::get would throw
 * std::bad_variant_access.
 */
#include "config/config_error.hpp"

#include "error/debug_quote.hpp"

namespace quellbox::config {

std::string ConfigError::display() const {
    switch (kind()) {
        case Kind::FileRead: return "Failed to read configuration file: " + std::get<error::IoFailure>(payload_).message;
        case Kind::Parse: return "Failed to parse configuration: " + std::get<ParseFailure>(payload_).message;
        case Kind::NotFound: return "Configuration file not found: " + std::get<NotFound>(payload_).text;
        case Kind::Validation: return "Invalid configuration: " + std::get<Validation>(payload_).text;
    }
    return {};
}

std::string ConfigError::debug() const {
    switch (kind()) {
        case Kind::FileRead: return "FileRead(" + std::get<error::IoFailure>(payload_).diagnostic() + ")";
        case Kind::Parse:
            return "Parse(Error(" + error::debug_quote(std::get<ParseFailure>(payload_).message) + "))";
        case Kind::NotFound: return "NotFound(" + error::debug_quote(std::get<NotFound>(payload_).text) + ")";
        case Kind::Validation: return "Validation(" + error::debug_quote(std::get<Validation>(payload_).text) + ")";
    }
    return {};
}

// Only a failed read or parse wraps a lower-level message; for a missing file or a failed
// validation the result is an empty string.
std::string ConfigError::cause_message() const {
    switch (kind()) {
        case Kind::FileRead: return std::get<error::IoFailure>(payload_).message;
        case Kind::Parse: return std::get<ParseFailure>(payload_).message;
        default: return {};
    }
}

}  // namespace quellbox::config
