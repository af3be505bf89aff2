// The non-streaming road. Until the pre-processing pipeline is in place, every request on this road is
// forwarded to the upstream exactly as received, as happens when the pipeline fails.

#include "log/log.hpp"
#include "server/chat_handler.hpp"
#include "server/roads.hpp"
#include "server/token_usage.hpp"

namespace quellbox::server {
namespace {

RoadResult forward_unchanged(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                             std::optional<std::string> authorization) {
    static spdlog::logger& logger = log::get(log::kServer);
    const std::string model = modified_model_name(request.model);
    const std::uint64_t body_bytes = message_text_bytes(request);

    http::OutboundRequest call =
        chat_call(upstream_chat_url(*state), request, std::move(authorization));

    const auto start = std::chrono::steady_clock::now();
    auto answer = co_await state->outbound_client->post(std::move(call));
    if (!answer) {
        const error::HttpFailure& failure = answer.error();
        logger.error("Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                     model, seconds_since(start), body_bytes, failure.connect, failure.timeout,
                     error::error_chain(failure));
        co_return std::unexpected(error::Error::upstream("Failed to call upstream: " + failure.message));
    }
    const unsigned status = (*answer)->status();
    auto body = co_await (*answer)->read_all();
    if (!body) {
        co_return std::unexpected(error::Error::upstream("Failed to read upstream response: " + body.error().message));
    }

    TokenUsage usage = read_token_usage(*body);
    if (usage.parsed) {
        state->stats->write([&](Stats& stats) {
            stats.record_remote(model, usage.prompt_tokens.value_or(0), usage.completion_tokens.value_or(0));
        });
    }
    co_return relayed_json(status, std::move(*body));
}

}  // namespace

RoadResult non_stream_chat_completions(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                                       std::optional<std::string> authorization) {
    return forward_unchanged(std::move(state), std::move(request), std::move(authorization));
}

}  // namespace quellbox::server
