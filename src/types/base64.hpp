#pragma once
// Base64 of RFC 4648 (standard alphabet, with padding), by OpenSSL's block coder: the encoding of
// credentials in proxy headers and of image bytes in data: URLs. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace quellbox::types {

std::string base64_encode(std::string_view bytes);

// The bytes, or nothing when the text is not base64: a character outside the alphabet, a length that
// is not a multiple of four, or padding anywhere but at the end. ASCII white space is skipped, as
// data: URLs copied from wrapped text carry line breaks.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quellbox::types
