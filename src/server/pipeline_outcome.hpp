#pragma once
// What the pipeline road (whole and streamed answers) shows of its work on every answer, and the pieces
// it shares when the local model cannot answer a request routed local_only: the local-fallback setting
// decides between forwarding it upstream (compressed as the remote routes are), a 503 naming the cause,
// and the fixed local completion.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http_server/message.hpp"
#include "server/app_state.hpp"
#include "types/chat_completion_request.hpp"
#include "types/intent.hpp"
#include "types/pipeline_records.hpp"
#include "types/route.hpp"

namespace quellbox::server {

struct PipelineOutcome {
    types::Route route;  // the route the request went: remote_only after a remote fallback
    types::Intent intent;
    std::optional<config::LocalFallback> fallback;  // the mode applied, when the local model failed
};

// The answer, or the error response of its failure, with x-quellbox-route (as "local_only"),
// x-quellbox-intent (as "SHELL") and, when a fallback applied, x-quellbox-fallback (as "remote").
http::Response labelled(error::Result<http::Response> answer, const PipelineOutcome& outcome);

// Logs the one WARN line naming the cause and counts the fallback; returns the mode to apply.
config::LocalFallback local_model_failed(const AppState& state, std::string_view cause);

// The fixed local completion (its events for a stream), counted as a local answer with the estimate
// of the request's prompt tokens.
http::Response fixed_local_answer(const AppState& state, const types::ChatCompletionRequest& request,
                                  bool stream);

// 503 with the JSON error body naming the cause.
http::Response local_model_unavailable(std::string_view cause);

// What the pipeline kept off the upstream for one request, counted once the upstream answered it with
// success: a request that failed kept nothing off the bill.
struct PipelineSavings {
    types::CompressionSizes shortening;
    types::ImageSavings images;
};
void count_savings(const AppState& state, const std::string& model, const PipelineSavings& savings);

// The request's messages compressed as for the remote routes; returns what was removed, or nothing when
// the messages stay as they were.
std::optional<types::CompressionSizes> compress_for_upstream(const AppState& state,
                                                             types::ChatCompletionRequest& request);

// A local answer of the local model: counted as local, with its prompt tokens, or the estimate.
void count_local_model_answer(const AppState& state, const types::ChatCompletionRequest& request,
                              std::optional<std::uint64_t> prompt_tokens);

}  // namespace quellbox::server
