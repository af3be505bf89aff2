#pragma once
// The client's JSON answer for an error: the status and machine-readable code of the error's kind, and
// the compact body {"error":{"code":...,"message":...}}, "code" first.

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quellbox::types {

struct ErrorResponse {
    unsigned status;
    std::string content_type;
    std::string body;
};

ErrorResponse to_response(const error::Error& error);

// The body alone; also used for answers in the same shape that come from no Error.
std::string error_body(std::string_view code, std::string_view message);

}  // namespace quellbox::types
