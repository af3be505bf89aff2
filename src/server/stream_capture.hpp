#pragma once
// StreamCapture: keeps the bytes of a streamed 2xx answer for the response cache as they pass the
// tap. Only a stream that ended normally after its "data: [DONE]" event is handed to the cache; one
// that broke off, or grew beyond what one entry may hold, is dropped (and so are the requests that
// waited for it sent their own way).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/response_caching.hpp"

namespace quellbox::server {

class StreamCapture {
  public:
    StreamCapture(std::shared_ptr<CacheLead> lead, unsigned status, std::size_t limit);

    void append(std::string_view bytes);
    void add_usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens);
    // The stream ended normally.
    void finish();

  private:
    std::shared_ptr<CacheLead> lead_;
    unsigned status_;
    std::size_t limit_;
    std::string bytes_;
    std::uint64_t prompt_tokens_ = 0;
    std::uint64_t completion_tokens_ = 0;
};

// Whether the event stream holds the line "data: [DONE]".
bool holds_done_event(std::string_view stream);

}  // namespace quellbox::server
