#pragma once
// The /v1/chat/completions endpoint: reads the request, counts it, logs it and sends it down one of four
// roads (stream, bypass, local passthrough, non-streaming). A failed road answers with its error response.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http_server/message.hpp"
#include "server/app_state.hpp"
#include "types/chat_completion_request.hpp"

namespace quellbox::server {

enum class Road { Stream, PipelineStream, Bypass, LocalModel, Pipeline };

// The road of a counted request: streaming requests stream (the bypass header notwithstanding; through
// the pipeline when pipeline.streams is on, unless bypassed or naming the local model), then the bypass
// header goes upstream, then the configured local model's exact name goes to the local server, and
// everything else goes through the pipeline.
Road choose_road(const types::ChatCompletionRequest& request, const http::Headers& headers,
                 const config::Config& config);

runtime::Task<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                       http::Request request);

// The first authorization header, when it holds only visible ASCII and tabs.
std::optional<std::string> authorization_value(const http::Headers& headers);
// The first x-quellbox-bypass header equals "true", ignoring ASCII case.
bool bypass_requested(const http::Headers& headers);
// The model name used in statistics and log lines: the request's model unchanged.
std::string modified_model_name(std::string_view model);

}  // namespace quellbox::server
