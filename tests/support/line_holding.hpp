#pragma once
// The first whole line of a text (one ended by a line feed) that holds a needle, without its line
// feed; nullopt while no such line is complete. For tests that wait on what a proxy logs.

#include <optional>
#include <string>
#include <string_view>

namespace quellbox::testing {

inline std::optional<std::string> line_holding(std::string_view text, std::string_view needle) {
    const std::size_t at = text.find(needle);
    const std::size_t end = at == std::string_view::npos ? at : text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::size_t begin = text.rfind('\n', at);
    const std::size_t start = begin == std::string_view::npos ? 0 : begin + 1;
    return std::string(text.substr(start, end - start));
}

}  // namespace quellbox::testing
