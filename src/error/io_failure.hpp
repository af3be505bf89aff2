#pragma once
// An operating-system input/output failure: the message shown to people and, when the failure came
// from the OS, its errno. Header-only: the configuration loader reports read failures with it.

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "error/debug_quote.hpp"

namespace quellbox::error {

struct IoFailure {
    std::string message;
    std::optional<int> os_code;

    static IoFailure from_errno(int code) {
        return IoFailure{std::system_category().message(code) + " (os error " + std::to_string(code) + ")",
                         code};
    }
    static IoFailure from_error_code(const std::error_code& ec) {
        if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
            return from_errno(ec.value());
        }
        return IoFailure{ec.message(), std::nullopt};
    }
    static IoFailure custom(std::string message) { return IoFailure{std::move(message), std::nullopt}; }

    // Os { code: 98, message: "Address already in use" } or Custom { message: "..." }
    std::string diagnostic() const {
        if (os_code) {
            return "Os { code: " + std::to_string(*os_code) +
                   ", message: " + debug_quote(std::system_category().message(*os_code)) + " }";
        }
        return "Custom { message: " + debug_quote(message) + " }";
    }
};

}  // namespace quellbox::error
