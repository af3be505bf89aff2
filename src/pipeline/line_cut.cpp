#include "pipeline/line_cut.hpp"

#include <fmt/format.h>

#include "pipeline/text_lines.hpp"

namespace quellbox::pipeline {

std::string cut_lines(std::string_view text, std::uint64_t first, std::uint64_t last) {
    const std::uint64_t lines = count_lines(text);
    // Limits come from the configuration and may be huge: first + last must not wrap.
    if (lines <= first || lines - first <= last) return std::string(text);

    std::string out = last == 0
                          ? fmt::format("[Output truncated: {} lines -> showing first {}]\n", lines, first)
                          : fmt::format("[Output truncated: {} lines -> showing first {} and last {}]\n",
                                        lines, first, last);
    LineReader head(text);
    for (std::uint64_t kept = 0; kept < first; ++kept) append_line(out, head.next());
    LineReader tail(text.substr(start_of_last_lines(text, last)));
    while (!tail.done()) append_line(out, tail.next());
    return out;
}

}  // namespace quellbox::pipeline
