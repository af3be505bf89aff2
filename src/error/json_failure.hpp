#pragma once
// A failure of the JSON reader or writer: its message and where in the input it happened.

#include <cstddef>
#include <string>

namespace quellbox::error {

struct JsonFailure {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    std::string diagnostic() const;
};

}  // namespace quellbox::error
