#pragma once
// ReadError: why a JSON body could not be read into a record. Syntax errors (malformed JSON, a
// premature end, trailing characters, nesting deeper than the reader allows) are told apart from shape
// errors (well-formed JSON that does not fit the record), because the server answers them differently.
// A plain value.

#include <cstddef>
#include <string>

namespace quellbox::types {

struct ReadError {
    enum class Kind { Syntax, Shape };

    Kind kind = Kind::Syntax;
    // Where the failure lies below the top-level value: "messages[2].content"; empty at the top level.
    std::string path;
    // The reader's message without position: "missing field `model`".
    std::string message;
    // Position of the reader when it failed: 1-based line, column counted in bytes from the line start.
    std::size_t line = 1;
    std::size_t column = 0;

    // "missing field `model` at line 1 column 30"
    std::string located_message() const;
    // The located message, prefixed with "path: " when the path is not empty.
    std::string display() const;
};

}  // namespace quellbox::types
