#pragma once
// The local LLM server asked to answer a request that the pipeline routed local_only: the request as the
// client sent it, with model set to the local model's name and never with the client's credentials,
// under the outbound client's time-out (upstream-timeout-secs: an answer can be long). The result is a
// usable answer, or the cause that says why there is none, for the local-fallback setting to act on.
// While the local server is known to be down (see LocalModelHealth) no call is made.

#include <expected>
#include <memory>
#include <string>

#include "http_client/client.hpp"
#include "server/app_state.hpp"
#include "server/token_usage.hpp"
#include "types/chat_completion_request.hpp"

namespace quellbox::server {

struct LocalModelAnswer {
    unsigned status = 200;
    std::string body;
    TokenUsage usage;
};

struct LocalModelStream {
    unsigned status = 200;
    std::unique_ptr<http::ResponseStream> stream;
    std::string first_chunk;  // the stream's first bytes, already read
};

// A whole answer: a 2xx JSON body with at least one choice. `request` is left as it was given; it must
// outlive the call.
runtime::Task<std::expected<LocalModelAnswer, std::string>> ask_local_model(
    const AppState& state, types::ChatCompletionRequest& request);

// A streamed answer: a 2xx event stream whose first bytes have arrived, so that no fallback is due
// once the caller relays it. `request` (with its stream options set by the caller) as above.
runtime::Task<std::expected<LocalModelStream, std::string>> open_local_model_stream(
    const AppState& state, types::ChatCompletionRequest& request);

}  // namespace quellbox::server
