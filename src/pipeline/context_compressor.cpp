#include "pipeline/context_compressor.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace quellbox::pipeline {
namespace {

// The content with its text replaced: a text by the new text; a list of parts by one text part holding
// it, followed by the parts that are not text.
types::MessageContent with_text(const types::MessageContent& content, std::string text) {
    const auto* parts = std::get_if<types::MessageContent::Parts>(&content.value);
    if (parts == nullptr) return {std::move(text)};
    types::MessageContent::Parts kept{types::TextPart{.text = std::move(text)}};
    for (const types::ContentPart& part : *parts) {
        if (!std::holds_alternative<types::TextPart>(part)) kept.push_back(part);
    }
    return {std::move(kept)};
}

}  // namespace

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
        types::ChatMessage& copy = out.messages.emplace_back(message);
        if (shortened != text) copy.content = with_text(message.content, std::move(shortened));
    }
    return out;
}

}  // namespace quellbox::pipeline
