/*
 * Shortens a block of code by keeping its first and last lines and putting one marker in place of
 * the middle.
 */
#include <algorithm>

#include "pipeline/block_shorteners.hpp"
#include "pipeline/shortening_marker.hpp"
#include "pipeline/text_lines.hpp"

namespace quellbox::pipeline {

void shorten_code(BlockLines lines, std::uint64_t max_lines, std::string& out) {
    // Markers of an earlier pass do not count as the file's lines.
    const auto markers = static_cast<std::uint64_t>(std::ranges::count_if(lines, is_shortening_marker));
    if (lines.size() - markers <= max_lines) {
        for (std::string_view line : lines) append_line(out, line);
        return;
    }
    // An odd limit gives the head the extra line: 10 lines with a limit of 5 keep 3 and 2, and the
    // marker counts 5.
    const std::uint64_t tail = max_lines / 2;
    const std::uint64_t head = max_lines - tail;
    for (std::uint64_t i = 0; i < head; ++i) append_line(out, lines[i]);
    append_line(out, omitted_lines_marker(lines.size() - head - tail));
    for (std::size_t i = lines.size() - tail; i < lines.size(); ++i) append_line(out, lines[i]);
}

}  // namespace quellbox::pipeline
