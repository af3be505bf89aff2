// The non-streaming road: the request runs through the pipeline, then is answered locally (local
// route), with the cache answer, or forwarded upstream with the pipeline's messages. A failed pipeline
// never fails the request: it is then forwarded exactly as received.

#include <chrono>

#include "log/clipped.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "server/chat_handler.hpp"
#include "server/local_answer.hpp"
#include "server/relay.hpp"
#include "server/roads.hpp"

namespace quellbox::server {
namespace {

// Whether the pipeline's result was applied to the request being forwarded. It changes nothing but
// the passing on of the request id.
enum class Forwarded { Processed, Unchanged };

// Sends the request upstream and relays the answer; only a pipeline-processed request passes on the
// upstream's request id.
RoadResult forward(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                   std::optional<std::string> authorization, Instant arrival, Forwarded variant) {
    static spdlog::logger& logger = log::get(log::kServer);
    // A local of this coroutine because the failure callback below captures it by reference.
    const std::string model = modified_model_name(request.model);
    Relay relay{
        .call = chat_call(upstream_chat_url(*state), request, std::move(authorization)),
        .model = model,
        .server = "upstream",
        .pass_request_id = variant == Forwarded::Processed,
        .count =
            [](Stats& stats, const std::string& model, const TokenUsage& usage) {
                // An answer whose usage could not be parsed is left out of the remote counts,
                // request included. If it was parsed but lacks a figure, the request counts with 0
                // for that figure.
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
    // Awaited here rather than handed on as a task: the frame has to outlive the relay, whose
    // failure callback refers to `model` in it.
    co_return co_await relay_call(std::move(state), std::move(relay));
}

// Makes the answer without any network call and counts it in the stats. Recording its latency is
// left to the caller.
http::Response local_answer(const AppState& state, const types::ChatCompletionRequest& request,
                            const types::PipelineResult& result) {
    static spdlog::logger& logger = log::get(log::kServer);
    if (!result.local_commands.empty()) {
        logger.info("Pre-executing {} local commands", result.local_commands.size());
    }
    // Estimated from the messages as received, not from the pipeline's copy.
    const std::uint64_t prompt_tokens = estimate_prompt_tokens(request.messages);
    // Both counters change under one lock, so a reader never sees the request without its tokens.
    // The estimate is made beforehand to keep the lock short.
    state.stats->write([&](Stats& stats) {
        stats.local_requests += 1;
        stats.local_input_tokens_estimated += prompt_tokens;
    });
    // Wall-clock time, cut to whole seconds, since the body carries a date; the steady clock used
    // for latency has no fixed epoch.
    const auto created = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return http::Response::with_body(
        200, "application/json",
        local_completion_body(state.config.llm.model, prompt_tokens, static_cast<std::uint64_t>(created.count())));
}

}  // namespace

RoadResult non_stream_chat_completions(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                                       std::optional<std::string> authorization, Instant arrival) {
    static spdlog::logger& logger = log::get(log::kServer);
    // The request's messages are not moved from here: a failed pipeline forwards them as received,
    // and a local answer estimates its tokens from them.
    types::ProcessRequest process_request{.messages = request.messages, .tools = request.tools};
    auto processed = co_await state->pipeline->process(std::move(process_request));
    if (!processed) {
        logger.error("Pipeline error: {}", log::clipped(processed.error().text()));
        // Forwarded before any savings are recorded, as nothing was removed from this request. The
        // arrival time goes along, so the time spent in the pipeline still counts.
        co_return co_await forward(std::move(state), std::move(request), std::move(authorization), arrival,
                                   Forwarded::Unchanged);
    }
    types::PipelineResult& result = *processed;
    logger.info("Intent: {}, Route: {}, Local: {}", types::to_string(result.classification.intent),
                types::to_string(result.route), result.is_local);

    // Filled by the two cases that answer here. The forwarding cases return from inside the
    // switch, so the timing below it is not reached for them.
    http::Response answer;
    switch (result.route) {
        case types::Route::LOCAL_ONLY:
            answer = local_answer(*state, request, result);
            break;
        case types::Route::CACHED:
            answer = http::Response::with_body(200, "application/json", cache_answer_body());
            break;
        case types::Route::LOCAL_THEN_REMOTE:
        case types::Route::REMOTE_ONLY:
            // Recorded before the upstream is called, so these savings count even if that call
            // then fails.
            state->metrics->add_compression_bytes_removed(result.compression.bytes_removed());
            state->metrics->add_image_savings(result.image_savings.bytes_before, result.image_savings.bytes_after,
                                              result.image_savings.tokens_saved());
            // From here on the original messages are gone; only the messages are replaced, and the
            // model and other fields go out as the client sent them.
            request.messages = std::move(result.messages);
            co_return co_await forward(std::move(state), std::move(request), std::move(authorization),
                                       arrival, Forwarded::Processed);
    }
    // Local and cached answers share this road, and the time runs from arrival, so it includes the
    // pipeline's own work.
    state->metrics->observe_road(TimedRoad::PipelineLocal, std::chrono::steady_clock::now() - arrival);
    co_return answer;
}

}  // namespace quellbox::server
