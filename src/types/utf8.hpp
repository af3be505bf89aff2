#pragma once
// Well-formed UTF-8, by ICU's reading of it: overlong forms, encoded surrogates, code points above
// U+10FFFF and truncated sequences are all refused. Inline macros underneath, so the JSON scanners
// call it per non-ASCII character at no cost of a call.

#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quellbox::types {

// Length of the well-formed sequence starting at bytes[0] (1 to 4), or 0 when the bytes there are none.
inline std::size_t utf8_sequence_length(const unsigned char* bytes, std::size_t available) {
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(available, 4));
    std::int32_t end = 0;
    UChar32 code;
    U8_NEXT(bytes, end, length, code);
    return code < 0 ? 0 : static_cast<std::size_t>(end);
}

inline bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(bytes + i, text.size() - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace quellbox::types
