// The pipeline road, for whole and for streamed answers: the request runs through the pipeline, then is
// answered by the local model (local route; the local-fallback setting decides when it cannot, for a
// stream up to its first byte), with the cache answer, or sent upstream with the pipeline's messages. A
// failed pipeline never fails the request: it is then sent exactly as received, the client's own bytes.
// Every answer, error responses included, names its route and intent. What the pipeline saved is
// counted only once the upstream answered the shortened request with success.

#include <chrono>

#include "log/clipped.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "server/chat_handler.hpp"
#include "server/local_answer.hpp"
#include "server/local_model_call.hpp"
#include "server/pipeline_outcome.hpp"
#include "server/relay.hpp"
#include "types/chat_json.hpp"
#include "server/roads.hpp"
#include "server/sse_tap_stream.hpp"

namespace quellbox::server {
namespace {

enum class Forwarded { Processed, Unchanged };

// Sends the body of the request upstream and relays the answer; only a pipeline-processed request passes
// on the upstream's request id.
RoadResult forward(std::shared_ptr<const AppState> state, const types::ChatCompletionRequest& request,
                   std::string body, std::optional<std::string> authorization, Instant arrival,
                   Forwarded variant) {
    static spdlog::logger& logger = log::get(log::kServer);
    const std::string model = modified_model_name(request.model);
    Relay relay{
        .call = chat_call(upstream_chat_url(*state), std::move(body), std::move(authorization)),
        .model = model,
        .server = "upstream",
        .pass_request_id = variant == Forwarded::Processed,
        .count =
            [](Stats& stats, const std::string& model, const TokenUsage& usage) {
                if (!usage.parsed) return;
                stats.record_remote(model, usage.prompt_tokens.value_or(0), usage.completion_tokens.value_or(0));
            },
        .log_call_failure =
            [&model, body_bytes = message_text_bytes(request)](const error::HttpFailure& failure,
                                                               double elapsed) {
                logger.error(
                    "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                    "timeout={}): {}",
                    log::clipped(model), elapsed, body_bytes, failure.connect, failure.timeout,
                    error::error_chain(failure));
            },
        .road = TimedRoad::PipelineForwarded,
        .arrival = arrival,
        .upstream = true,
    };
    co_return co_await relay_call(std::move(state), std::move(relay));
}

// To the upstream: a whole answer relayed (the client's body when the pipeline failed, the request
// written anew otherwise), or a stream. The savings are counted once the upstream answered with success.
RoadResult to_upstream(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                       std::string received, std::optional<std::string> authorization, Instant arrival,
                       bool stream, Forwarded variant, PipelineSavings savings = {}) {
    const std::string model = modified_model_name(request.model);
    error::Result<http::Response> sent;
    if (stream) {
        sent = co_await stream_chat_completions(state, std::move(request), std::move(authorization), arrival);
    } else {
        std::string body = variant == Forwarded::Unchanged ? std::move(received) : types::write_request(request);
        sent = co_await forward(state, request, std::move(body), std::move(authorization), arrival, variant);
    }
    if (sent && sent->status >= 200 && sent->status < 300) count_savings(*state, model, savings);
    co_return sent;
}

// The local model's answer as the client's response, counted as local; or why there is none.
http::Task<std::expected<http::Response, std::string>> local_model_response(const AppState& state,
                                                                            types::ChatCompletionRequest& request,
                                                                            Instant arrival, bool stream) {
    if (!stream) {
        auto reply = co_await ask_local_model(state, request);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        count_local_model_answer(state, request, reply->usage.prompt_tokens);
        state.metrics->observe_road(TimedRoad::PipelineLocal, std::chrono::steady_clock::now() - arrival);
        co_return http::Response::with_body(reply->status, "application/json", std::move(reply->body));
    }
    if (!request.stream_options) request.stream_options = types::StreamOptions{.include_usage = true};
    auto opened = co_await open_local_model_stream(state, request);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // Its tokens are counted by the tap, as the stream reports them.
    count_local_model_answer(state, request, 0);
    auto tap = std::make_unique<SseTapStream>(std::move(opened->stream), modified_model_name(request.model),
                                              StreamSource::LocalAnswer, state.stats, state.metrics, arrival);
    tap->start_with(std::move(opened->first_chunk), estimate_prompt_tokens(request.messages));
    http::Response response = event_stream_response(opened->status);
    response.stream = std::move(tap);
    co_return response;
}

RoadResult answer_locally(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                          std::optional<std::string> authorization, Instant arrival,
                          const types::PipelineResult& result, bool stream) {
    static spdlog::logger& logger = log::get(log::kServer);
    if (!result.local_commands.empty()) {
        logger.info("Pre-executing {} local commands", result.local_commands.size());
    }
    PipelineOutcome outcome{.route = types::Route::LOCAL_ONLY, .intent = result.classification.intent};
    auto answer = co_await local_model_response(*state, request, arrival, stream);
    if (answer) co_return labelled(std::move(*answer), outcome);

    outcome.fallback = local_model_failed(*state, answer.error());
    switch (*outcome.fallback) {
        case config::LocalFallback::Fixed: {
            http::Response fixed = fixed_local_answer(*state, request, stream);
            state->metrics->observe_road(TimedRoad::PipelineLocal, std::chrono::steady_clock::now() - arrival);
            co_return labelled(std::move(fixed), outcome);
        }
        case config::LocalFallback::Error:
            co_return labelled(local_model_unavailable(answer.error()), outcome);
        case config::LocalFallback::Remote:
            break;
    }
    outcome.route = types::Route::REMOTE_ONLY;
    PipelineSavings savings{.shortening = compress_for_upstream(*state, request)};
    auto sent = co_await to_upstream(std::move(state), std::move(request), {}, std::move(authorization), arrival,
                                     stream, Forwarded::Processed, savings);
    co_return labelled(std::move(sent), outcome);
}

RoadResult pipeline_road(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                         std::string received, std::optional<std::string> authorization, Instant arrival,
                         bool stream) {
    static spdlog::logger& logger = log::get(log::kServer);
    types::ProcessRequest process_request{.messages = request.messages, .tools = request.tools};
    auto processed = co_await state->pipeline->process(std::move(process_request));
    if (!processed) {
        logger.error("Pipeline error: {}", log::clipped(processed.error().text()));
        auto sent = co_await to_upstream(std::move(state), std::move(request), std::move(received),
                                         std::move(authorization), arrival, stream, Forwarded::Unchanged);
        co_return labelled(std::move(sent), {.route = types::Route::REMOTE_ONLY, .intent = types::Intent::UNKNOWN});
    }
    types::PipelineResult& result = *processed;
    logger.info("Intent: {}, Route: {}, Local: {}", types::to_string(result.classification.intent),
                types::to_string(result.route), result.is_local);

    const PipelineOutcome outcome{.route = result.route, .intent = result.classification.intent};
    switch (result.route) {
        case types::Route::LOCAL_ONLY:
            co_return co_await answer_locally(std::move(state), std::move(request), std::move(authorization), arrival,
                                              result, stream);
        case types::Route::CACHED: {
            http::Response answer = http::Response::with_body(200, "application/json", cache_answer_body());
            state->metrics->observe_road(TimedRoad::PipelineLocal, std::chrono::steady_clock::now() - arrival);
            co_return labelled(std::move(answer), outcome);
        }
        case types::Route::LOCAL_THEN_REMOTE:
        case types::Route::REMOTE_ONLY:
            break;
    }
    const PipelineSavings savings{.shortening = result.compression, .images = result.image_savings};
    request.messages = std::move(result.messages);
    auto sent = co_await to_upstream(std::move(state), std::move(request), {}, std::move(authorization), arrival,
                                     stream, Forwarded::Processed, savings);
    co_return labelled(std::move(sent), outcome);
}

}  // namespace

RoadResult non_stream_chat_completions(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                                       std::string body, std::optional<std::string> authorization, Instant arrival) {
    return pipeline_road(std::move(state), std::move(request), std::move(body), std::move(authorization), arrival,
                         false);
}

RoadResult pipeline_stream_chat_completions(std::shared_ptr<const AppState> state,
                                            types::ChatCompletionRequest request,
                                            std::optional<std::string> authorization, Instant arrival) {
    return pipeline_road(std::move(state), std::move(request), {}, std::move(authorization), arrival, true);
}

}  // namespace quellbox::server
