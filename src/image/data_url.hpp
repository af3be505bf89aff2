#pragma once
// data: URLs (RFC 2397) as image parts carry them: "data:image/png;base64,<bytes>". Pure.

#include <expected>
#include <string>
#include <string_view>

namespace quellbox::image {

struct DataUrl {
    std::string media_type;  // as written before the parameters; may be empty
    std::string bytes;       // decoded
};

// Whether the URL has the data: scheme (ASCII case ignored).
bool is_data_url(std::string_view url);

// The decoded URL, or why it cannot be: no comma, a payload that is not base64-encoded, bad base64.
std::expected<DataUrl, std::string> decode_data_url(std::string_view url);

// "data:<media type>;base64,<bytes in base64>".
std::string encode_data_url(std::string_view media_type, std::string_view bytes);

}  // namespace quellbox::image
