#include "pipeline/context_compressor.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace quellbox::pipeline {

std::string ContextCompressor::compress(std::string_view text) const {
    const std::uint64_t limit = config_.max_files_in_listing;
    const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    const std::uint64_t lines = feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
    if (lines <= limit) return std::string(text);

    std::string out = fmt::format("[Output truncated: {} lines -> showing first {}]\n", lines, limit);
    std::string_view rest = text;
    for (std::uint64_t kept = 0; kept < limit; ++kept) {
        // lines > limit, so each of the first `limit` lines ends with a line feed.
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.append(line);
        out.push_back('\n');
        rest.remove_prefix(end + 1);
    }
    return out;
}

std::vector<types::ChatMessage> ContextCompressor::compress_messages(
    const std::vector<types::ChatMessage>& messages) const {
    std::vector<types::ChatMessage> out;
    out.reserve(messages.size());
    for (const types::ChatMessage& message : messages) {
        if (message.role != types::MessageRole::user) {
            out.push_back(message);
            continue;
        }
        types::ChatMessage compressed{
            .role = message.role,
            .content = {compress(message.content.text_content())},
            .name = message.name,
            .tool_call_id = message.tool_call_id,
            .tool_calls = message.tool_calls,
        };
        out.push_back(std::move(compressed));
    }
    return out;
}

}  // namespace quellbox::pipeline
