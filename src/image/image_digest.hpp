#pragma once
// The SHA-256 of an image's bytes, the key of processed results. Pure.

#include <string>
#include <string_view>

namespace quellbox::image {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace quellbox::image
