#include "error/config_error.hpp"

#include "error/debug_quote.hpp"

namespace quellbox::error {

std::string ConfigError::display() const {
    switch (kind()) {
        case Kind::FileRead:
            return "Failed to read configuration file: " + std::get<IoFailure>(payload_).message;
        case Kind::Parse:
            return "Failed to parse configuration: " + std::get<ParseFailure>(payload_).message;
        case Kind::NotFound:
            return "Configuration file not found: " + std::get<NotFound>(payload_).text;
        case Kind::Validation:
            return "Invalid configuration: " + std::get<Validation>(payload_).text;
    }
    return {};
}

std::string ConfigError::debug() const {
    switch (kind()) {
        case Kind::FileRead:
            return "FileRead(" + std::get<IoFailure>(payload_).diagnostic() + ")";
        case Kind::Parse:
            return "Parse(Error(" + debug_quote(std::get<ParseFailure>(payload_).message) + "))";
        case Kind::NotFound:
            return "NotFound(" + debug_quote(std::get<NotFound>(payload_).text) + ")";
        case Kind::Validation:
            return "Validation(" + debug_quote(std::get<Validation>(payload_).text) + ")";
    }
    return {};
}

std::string ConfigError::cause_message() const {
    switch (kind()) {
        case Kind::FileRead:
            return std::get<IoFailure>(payload_).message;
        case Kind::Parse:
            return std::get<ParseFailure>(payload_).message;
        default:
            return {};
    }
}

}  // namespace quellbox::error
