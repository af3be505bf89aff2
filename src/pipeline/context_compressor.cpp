#include "pipeline/context_compressor.hpp"

#include "pipeline/text_shortener.hpp"

namespace quellbox::pipeline {

std::string ContextCompressor::compress(std::string_view text) const {
    return shorten_text(text, config_).text;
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
        auto [shortened, removed] = shorten_text(text, config_);
        out.sizes.original_bytes += text.size();
        out.sizes.compressed_bytes += shortened.size();
        for (std::size_t kind = 0; kind < removed.size(); ++kind) out.sizes.removed_by_kind[kind] += removed[kind];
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
