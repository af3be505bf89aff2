#include "pipeline/context_compressor.hpp"

#include "pipeline/text_shortener.hpp"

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
    return shorten_text(text, config_).text;
}

CompressedMessages ContextCompressor::compress_messages(
    const std::vector<types::ChatMessage>& messages) const {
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
        for (std::size_t kind = 0; kind < removed.size(); ++kind)
            out.sizes.removed_by_kind[kind] += removed[kind];
        types::ChatMessage& copy = out.messages.emplace_back(message);
        if (shortened != text) copy.content = with_text(message.content, std::move(shortened));
    }
    return out;
}

}  // namespace quellbox::pipeline
