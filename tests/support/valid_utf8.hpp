#pragma once
// Whether a text is well-formed UTF-8, for tests that check a cut never splits a character.

#include <cstdint>
#include <string_view>

#include <unicode/utf8.h>

namespace quellbox::testing {

inline bool valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 code;
        U8_NEXT(bytes, i, length, code);
        if (code < 0) return false;
    }
    return true;
}

}  // namespace quellbox::testing
