/*
 * Collects a stream's bytes and usage and gives them to the cache lead at the end. A null lead
 * means that the capture was given up or is already complete, and append and finish then do
 * nothing.
 */
#include "server/stream_capture.hpp"

namespace quellbox::server {

StreamCapture::StreamCapture(std::shared_ptr<CacheLead> lead, unsigned status, std::size_t limit)
    : lead_(std::move(lead)), status_(status), limit_(limit) {}

void StreamCapture::append(std::string_view bytes) {
    if (!lead_) return;
    // Exactly the limit still fits: with 90 of 100 bytes held, 10 more are kept, but 11 end the
    // capture.
    if (bytes_.size() + bytes.size() > limit_) {
        lead_.reset();
        bytes_ = std::string();
        return;
    }
    bytes_ += bytes;
}

void StreamCapture::add_usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
    prompt_tokens_ += prompt_tokens;
    completion_tokens_ += completion_tokens;
}

void StreamCapture::finish() {
    if (!lead_ || !holds_done_event(bytes_)) return;
    lead_->complete({.kind = cache::AnswerKind::Stream,
                     .status = status_,
                     .body = std::move(bytes_),
                     .prompt_tokens = prompt_tokens_,
                     .completion_tokens = completion_tokens_});
    // Makes a second finish do nothing, as the body has been moved out.
    lead_.reset();
}

bool holds_done_event(std::string_view stream) {
    constexpr std::string_view kDone = "data: [DONE]";
    for (std::size_t at = stream.find(kDone); at != std::string_view::npos; at = stream.find(kDone, at + 1)) {
        const bool line_starts = at == 0 || stream[at - 1] == '\n';
        const std::size_t end = at + kDone.size();
        // The line must be terminated, so the marker as the very last bytes does not count.
        const bool line_ends = end < stream.size() && (stream[end] == '\n' || stream[end] == '\r');
        if (line_starts && line_ends) return true;
    }
    return false;
}

}  // namespace quellbox::server
