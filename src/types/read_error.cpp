/*
 * Renders a read failure as one line of text, with the position last and any path in front.
 */
#include "types/read_error.hpp"

namespace quellbox::types {

std::string ReadError::located_message() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ReadError::display() const {
    if (path.empty()) {
        return located_message();
    }
    return path + ": " + located_message();
}

}  // namespace quellbox::types
