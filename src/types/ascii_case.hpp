#pragma once
// ASCII case: protocol words (header names, schemes, tokens) compare without regard to the case of
// the letters A to Z; every other byte must match exactly.

#include <string_view>

namespace quellbox::types {

char ascii_lower(char c);
bool iequals(std::string_view a, std::string_view b);

}  // namespace quellbox::types
