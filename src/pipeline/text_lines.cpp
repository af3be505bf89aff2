#include "pipeline/text_lines.hpp"

#include <algorithm>

namespace quellbox::pipeline {

std::uint64_t count_lines(std::string_view text) {
    const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    lines.reserve(count_lines(text));
    LineReader reader(text);
    while (!reader.done()) lines.push_back(reader.next());
    return lines;
}

std::string_view LineReader::next() {
    const std::size_t end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::size_t start_of_last_lines(std::string_view text, std::uint64_t count) {
    if (count == 0) return text.size();
    // Skip the final line feed: it ends the last line rather than starting one.
    std::size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
    while (end > 0) {
        const std::size_t feed = text.rfind('\n', end - 1);
        if (feed == std::string_view::npos) return 0;
        if (--count == 0) return feed + 1;
        end = feed;
    }
    return 0;
}

}  // namespace quellbox::pipeline
