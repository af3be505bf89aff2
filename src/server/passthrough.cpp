// The two passthrough roads: the bypass to the upstream and the local passthrough to the local LLM
// server. Neither runs the pipeline; both relay the answer's status and bytes and count its usage.

#include "error/http_failure.hpp"
#include "log/log.hpp"
#include "server/chat_handler.hpp"
#include "server/roads.hpp"
#include "server/token_usage.hpp"

namespace quellbox::server {

RoadResult upstream_passthrough(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                                std::optional<std::string> authorization) {
    const std::string model = modified_model_name(request.model);
    http::OutboundRequest call =
        chat_call(upstream_chat_url(*state), request, std::move(authorization));

    auto answer = co_await state->outbound_client->post(std::move(call));
    if (!answer) co_return std::unexpected(error::Error::upstream("Failed to call upstream: " + answer.error().message));
    const unsigned status = (*answer)->status();
    auto body = co_await (*answer)->read_all();
    if (!body) {
        co_return std::unexpected(error::Error::upstream("Failed to read upstream response: " + body.error().message));
    }

    TokenUsage usage = read_token_usage(*body);
    const std::uint64_t input = usage.prompt_tokens.value_or(0);
    const std::uint64_t output = usage.completion_tokens.value_or(0);
    state->stats->write([&](Stats& stats) {
        stats.record_bypass(model);
        stats.remote_input_tokens += input;
        stats.remote_output_tokens += output;
        stats.model(model).add_tokens(input, output);
    });
    co_return relayed_json(status, std::move(*body));
}

RoadResult local_llm_passthrough(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                                 std::optional<std::string>) {
    static spdlog::logger& logger = log::get(log::kServer);
    const std::string model = modified_model_name(request.model);
    const auto start = std::chrono::steady_clock::now();
    // The local server never sees the client's credentials.
    http::OutboundRequest call = chat_call(state->config.llm.endpoint, request, std::nullopt);

    auto answer = co_await state->outbound_client->post(std::move(call));
    if (!answer) {
        const error::HttpFailure& failure = answer.error();
        logger.error("Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
                     seconds_since(start), failure.connect, failure.timeout, error::error_chain(failure));
        co_return std::unexpected(error::Error::upstream("Failed to call local LLM: " + failure.message));
    }
    const unsigned status = (*answer)->status();
    auto body = co_await (*answer)->read_all();
    if (!body) {
        co_return std::unexpected(
            error::Error::upstream("Failed to read local LLM response: " + body.error().message));
    }

    TokenUsage usage = read_token_usage(*body);
    state->stats->write([&](Stats& stats) {
        stats.record_llm(model, usage.prompt_tokens.value_or(0), usage.completion_tokens.value_or(0));
    });
    logger.info("Local LLM complete (model={} elapsed={:.1f}s)", model, seconds_since(start));
    co_return relayed_json(status, std::move(*body));
}

}  // namespace quellbox::server
