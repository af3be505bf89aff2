#pragma once
// Full Unicode case mapping of UTF-8 texts with the root locale (no language-specific rules). Pure
// functions, safe from any thread. Ill-formed UTF-8 never fails: such bytes come out unchanged or as
// replacement characters, as ICU decides. No case rule looks across a line feed, so mapping texts
// joined by line feeds gives the same bytes as mapping each on its own.

#include <string>
#include <string_view>

namespace quellbox::types {

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace quellbox::types
