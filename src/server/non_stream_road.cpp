// The non-streaming road. Until the pre-processing pipeline is in place, every request on this road is
// forwarded to the upstream exactly as received, as happens when the pipeline fails.

#include "log/log.hpp"
#include "server/chat_handler.hpp"
#include "server/relay.hpp"
#include "server/roads.hpp"

namespace quellbox::server {
namespace {

enum class Forwarded { Processed, Unchanged };

// Sends the request upstream and relays the answer; only a pipeline-processed request passes on the
// upstream's request id.
RoadResult forward(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                   std::optional<std::string> authorization, Forwarded variant) {
    static spdlog::logger& logger = log::get(log::kServer);
    const std::string model = modified_model_name(request.model);
    Relay relay{
        .call = chat_call(upstream_chat_url(*state), request, std::move(authorization)),
        .model = model,
        .server = "upstream",
        .pass_request_id = variant == Forwarded::Processed,
        .count =
            [](Stats& stats, const std::string& model, const TokenUsage& usage) {
                if (!usage.parsed) return;
                stats.record_remote(model, usage.prompt_tokens.value_or(0), usage.completion_tokens.value_or(0));
            },
        .log_call_failure =
            [&model, body_bytes = message_text_bytes(request)](const error::HttpFailure& failure, double elapsed) {
                logger.error(
                    "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                    model, elapsed, body_bytes, failure.connect, failure.timeout, error::error_chain(failure));
            },
    };
    co_return co_await relay_call(std::move(state), std::move(relay));
}

}  // namespace

RoadResult non_stream_chat_completions(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                                       std::optional<std::string> authorization) {
    return forward(std::move(state), std::move(request), std::move(authorization), Forwarded::Unchanged);
}

}  // namespace quellbox::server
