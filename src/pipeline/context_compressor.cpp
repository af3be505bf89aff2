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

CompressedMessages ContextCompressor::compress_messages(const std::vector<types::ChatMessage>& messages) const {
    CompressedMessages out;
    out.messages.reserve(messages.size());
    for (const types::ChatMessage& message : messages) {
        if (message.role != types::MessageRole::user) {
            out.messages.push_back(message);
            continue;
        }
        const std::string text = message.content.text_content();
        std::string shortened = compress(text);
        out.sizes.original_bytes += text.size();
        out.sizes.compressed_bytes += shortened.size();
        types::ChatMessage compressed{
            .role = message.role,
            .content = {std::move(shortened)},
            .name = message.name,
            .tool_call_id = message.tool_call_id,
            .tool_calls = message.tool_calls,
        };
        out.messages.push_back(std::move(compressed));
    }
    return out;
}

}  // namespace quellbox::pipeline
