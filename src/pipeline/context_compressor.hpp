#pragma once
// ContextCompressor: shortens a conversation before it leaves the workstation. Every user message is
// shortened in the configured mode (see shorten_text); what is not text (images, audio, files) goes on
// beside the shortened text, and other roles pass untouched. Pure functions over its own copy of the
// text-compression settings, safe to call from any number of threads at once.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/chat_message.hpp"
#include "types/pipeline_records.hpp"

namespace quellbox::pipeline {

// A compressed conversation, and the text bytes of its user messages before and after.
struct CompressedMessages {
    std::vector<types::ChatMessage> messages;
    types::CompressionSizes sizes;
};

class ContextCompressor {
  public:
    explicit ContextCompressor(config::TextCompressionConfig config) : config_(std::move(config)) {}

    // See shorten_text.
    std::string compress(std::string_view text) const;

    // The messages in the same order. A user message whose text_content is shortened keeps everything but
    // its text: a text content becomes the shortened text; a list of parts becomes one text part with the
    // shortened text followed by the parts that are not text, in their order. Every other message, and a
    // user message left as it was, is copied exactly. The sizes count the user messages' text_content as
    // given and as compressed.
    CompressedMessages compress_messages(const std::vector<types::ChatMessage>& messages) const;

  private:
    config::TextCompressionConfig config_;
};

}  // namespace quellbox::pipeline
