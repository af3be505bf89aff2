// The two passthrough roads: the bypass to the upstream and the local passthrough to the local LLM
// server. Neither runs the pipeline nor rewrites the request: both send the client's body as received,
// relay the answer's status and bytes and count its usage.

#include "log/clipped.hpp"
#include "log/log.hpp"
#include "server/chat_handler.hpp"
#include "server/relay.hpp"
#include "server/roads.hpp"

namespace quellbox::server {

// Not a coroutine itself: the relay's task is handed on, so the request records leave no frame behind.
RoadResult upstream_passthrough(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                                std::string body, std::optional<std::string> authorization, Instant arrival) {
    Relay relay{
        .call = chat_call(upstream_chat_url(*state), std::move(body), std::move(authorization)),
        .model = modified_model_name(request.model),
        .server = "upstream",
        .count =
            [](Stats& stats, const std::string& model, const TokenUsage& usage) {
                stats.record_bypass(model, usage.prompt_tokens.value_or(0),
                                    usage.completion_tokens.value_or(0));
            },
        .road = TimedRoad::Bypass,
        .arrival = arrival,
        .upstream = true,
    };
    return relay_call(std::move(state), std::move(relay));
}

RoadResult local_llm_passthrough(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                                 std::string body, std::optional<std::string>, Instant arrival) {
    static spdlog::logger& logger = log::get(log::kServer);
    const auto start = std::chrono::steady_clock::now();
    const std::string model = modified_model_name(request.model);
    Relay relay{
        // The local server never sees the client's credentials.
        .call = chat_call(state->config.llm.endpoint, std::move(body), std::nullopt),
        .model = model,
        .server = "local LLM",
        .count =
            [](Stats& stats, const std::string& model, const TokenUsage& usage) {
                stats.record_llm(model, usage.prompt_tokens.value_or(0), usage.completion_tokens.value_or(0));
            },
        .log_call_failure =
            [model](const error::HttpFailure& failure, double elapsed) {
                logger.error("Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                             log::clipped(model), elapsed, failure.connect, failure.timeout,
                             error::error_chain(failure));
            },
        .road = TimedRoad::LocalModel,
        .arrival = arrival,
    };
    auto answer = co_await relay_call(std::move(state), std::move(relay));
    if (answer)
        logger.info("Local LLM complete (model={} elapsed={:.1f}s)", log::clipped(model),
                    seconds_since(start));
    co_return answer;
}

}  // namespace quellbox::server
