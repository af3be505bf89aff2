#pragma once
// ASCII case: protocol words (header names, schemes, tokens) compare without regard to the case of
// the letters A to Z; every other byte must match exactly. Inline: header look-ups call these for
// every field of every request.

#include <cstddef>
#include <string_view>

namespace quellbox::types {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace quellbox::types
