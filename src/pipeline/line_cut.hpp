#pragma once
// The "lines" shortening of a message: keep its first and its last lines, drop the middle behind one
// marker line that says how much was dropped. Cuts fall on line feeds only, so a UTF-8 sequence is
// never split. Pure function.

#include <cstdint>
#include <string>
#include <string_view>

namespace quellbox::pipeline {

// A text of at most first + last lines comes back byte for byte. A longer one becomes the marker
// "[Output truncated: N lines -> showing first F and last L]\n" (just "... showing first F]" when last
// is 0), its first F lines, then its last L lines, each ended by a plain line feed.
std::string cut_lines(std::string_view text, std::uint64_t first, std::uint64_t last);

}  // namespace quellbox::pipeline
