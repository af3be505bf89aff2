// The pipeline road, for whole and for streamed answers: the request runs through the pipeline, then is
// answered by the local model (local route; the local-fallback setting decides when it cannot, for a
// stream up to its first byte), from the response cache, or sent upstream with the pipeline's messages.
// A failed pipeline never fails the request: it is then sent exactly as received, the client's own
// bytes. Every answer, error responses included, names its route and intent. What the pipeline saved is
// counted only once the upstream answered the shortened request with success.
//
// A cacheable whole request is first looked up by the bytes it was sent as, before the pipeline runs:
// its answer is stored under the request as forwarded, with an alias under the bytes as sent, so that a
// repeated request is answered without classifying it again. Streams are looked up by the stream road, under
// the request as forwarded.

#include <chrono>

#include "log/clipped.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "server/chat_handler.hpp"
#include "server/local_answer.hpp"
#include "server/local_model_call.hpp"
#include "server/pipeline_outcome.hpp"
#include "server/relay.hpp"
#include "server/roads.hpp"
#include "server/sse_tap_stream.hpp"
#include "types/chat_json.hpp"

namespace quellbox::server {
namespace {

enum class Forwarded { Processed, Unchanged };

// Sends the body of the request upstream and relays the answer; only a pipeline-processed request passes
// on the upstream's request id.
RoadResult forward(std::shared_ptr<const AppState> state, const types::ChatCompletionRequest& request,
                   std::string body, std::optional<std::string> authorization, Instant arrival,
                   Forwarded variant, CacheUse caching, std::shared_ptr<CacheLead> lead) {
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
                stats.record_remote(model, usage.prompt_tokens.value_or(0),
                                    usage.completion_tokens.value_or(0));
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
    if (lead) {
        relay.on_answer = [lead](unsigned status, const std::string& body, const TokenUsage& usage) {
            if (status < 200 || status > 299 || !usage.parsed) return;
            lead->complete({.kind = cache::AnswerKind::Json,
                            .status = status,
                            .body = body,
                            .prompt_tokens = usage.prompt_tokens.value_or(0),
                            .completion_tokens = usage.completion_tokens.value_or(0)});
        };
    }
    auto answer = co_await relay_call(std::move(state), std::move(relay));
    if (answer && caching.store) answer->headers.add("x-quellbox-cache", "miss");
    co_return answer;
}

// Asks the cache for the request as it is about to be forwarded, with the request as sent as an
// alias. Nothing to ask (an empty CacheAsk) when the request is not cacheable.
runtime::Task<CacheAsk> ask_before_forwarding(std::shared_ptr<const AppState> state, CacheUse caching,
                                              types::ChatCompletionRequest& request,
                                              const std::optional<std::string>& authorization,
                                              std::optional<cache::CacheKey> sent_key) {
    if (!caching.store) co_return CacheAsk{};
    const cache::CacheKey key = upstream_cache_key(*state, key_body(request), authorization);
    std::vector<cache::CacheKey> aliases;
    if (sent_key && *sent_key != key) aliases.push_back(*sent_key);
    std::optional<SemanticProbe> probe = semantic_probe(*state, request, authorization);
    co_return co_await ask_cache(std::move(state), caching, key, cache::AnswerKind::Json, std::move(aliases),
                                 std::move(probe));
}

http::Response answer_from_cache(const AppState& state, const types::ChatCompletionRequest& request,
                                 const cache::CachedAnswer& answer, Instant arrival) {
    static spdlog::logger& logger = log::get(log::kServer);
    logger.info("Answered from the cache (model={})", log::clipped(request.model));
    http::Response response = cached_response(state, answer, modified_model_name(request.model));
    state.metrics->observe_road(TimedRoad::PipelineLocal, std::chrono::steady_clock::now() - arrival);
    return response;
}

// Where a request goes upstream: whole or streamed, and how the response cache takes part. A whole
// request's look-up and lead are settled by the caller; a stream's by the stream road.
struct UpstreamTrip {
    bool stream = false;
    Forwarded variant = Forwarded::Processed;
    // A whole request goes as the client's own bytes: the pipeline failed, or changed none of its
    // messages, so the copy it would write says the same.
    bool as_received = false;
    CacheUse caching;
    std::shared_ptr<CacheLead> lead;
};

// To the upstream: a whole answer relayed (the client's body when the pipeline failed or changed no
// message, the request written anew otherwise), or a stream. The savings are counted once the upstream
// answered with success.
RoadResult to_upstream(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                       std::string received, std::optional<std::string> authorization, Instant arrival,
                       UpstreamTrip trip, PipelineSavings savings = {}) {
    const std::string model = modified_model_name(request.model);
    error::Result<http::Response> sent;
    if (trip.stream) {
        sent = co_await stream_chat_completions(state, std::move(request), std::move(authorization), arrival,
                                                trip.caching);
    } else {
        std::string body = trip.as_received ? std::move(received) : types::write_request(request);
        sent = co_await forward(state, request, std::move(body), std::move(authorization), arrival,
                                trip.variant, trip.caching, std::move(trip.lead));
    }
    if (sent && sent->status >= 200 && sent->status < 300) count_savings(*state, model, savings);
    co_return sent;
}

// Before a whole request goes upstream: its cached answer, labelled with the cached route; or nothing,
// with the trip holding the lead that stores the upstream's answer. Streams ask on the stream road.
runtime::Task<std::optional<http::Response>> cached_before_forwarding(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest& request,
    const std::optional<std::string>& authorization, std::optional<cache::CacheKey> sent_key, Instant arrival,
    PipelineOutcome outcome, UpstreamTrip& trip) {
    if (trip.stream) co_return std::nullopt;
    CacheAsk ask = co_await ask_before_forwarding(state, trip.caching, request, authorization, sent_key);
    if (!ask.hit) {
        trip.lead = std::move(ask.lead);
        co_return std::nullopt;
    }
    outcome.route = types::Route::CACHED;
    co_return labelled(answer_from_cache(*state, request, *ask.hit, arrival), outcome);
}

// The local model's answer as the client's response, counted as local; or why there is none.
runtime::Task<std::expected<http::Response, std::string>> local_model_response(
    const AppState& state, types::ChatCompletionRequest& request, Instant arrival, bool stream) {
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
                          std::string received, std::optional<std::string> authorization, Instant arrival,
                          const types::PipelineResult& result, bool stream, CacheUse caching,
                          std::optional<cache::CacheKey> sent_key) {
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
            state->metrics->observe_road(TimedRoad::PipelineLocal,
                                         std::chrono::steady_clock::now() - arrival);
            co_return labelled(std::move(fixed), outcome);
        }
        case config::LocalFallback::Error:
            co_return labelled(local_model_unavailable(answer.error()), outcome);
        case config::LocalFallback::Remote:
            break;
    }
    outcome.route = types::Route::REMOTE_ONLY;
    const auto shortened = compress_for_upstream(*state, request);
    const PipelineSavings savings{.shortening = shortened.value_or(types::CompressionSizes{})};
    UpstreamTrip trip{.stream = stream, .as_received = !stream && !shortened, .caching = caching};
    auto cached =
        co_await cached_before_forwarding(state, request, authorization, sent_key, arrival, outcome, trip);
    if (cached) co_return std::move(*cached);
    auto sent = co_await to_upstream(std::move(state), std::move(request), std::move(received),
                                     std::move(authorization), arrival, std::move(trip), savings);
    co_return labelled(std::move(sent), outcome);
}

RoadResult pipeline_road(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                         std::string received, std::optional<std::string> authorization, Instant arrival,
                         bool stream, CacheUse caching) {
    static spdlog::logger& logger = log::get(log::kServer);
    std::optional<cache::CacheKey> sent_key;
    if (!stream && caching.store) {
        // The client's own bytes: hashing them spares writing the request again on every repeat.
        sent_key = upstream_cache_key(*state, received, authorization);
        if (caching.look_up) {
            if (auto hit = co_await find_cached(state, *sent_key, cache::AnswerKind::Json)) {
                // Answered before classification: the intent is not known.
                co_return labelled(answer_from_cache(*state, request, *hit, arrival),
                                   {.route = types::Route::CACHED, .intent = types::Intent::UNKNOWN});
            }
        }
    }

    types::ProcessRequest process_request{.messages = request.messages, .tools = request.tools};
    auto processed = co_await state->pipeline->process(std::move(process_request));
    if (!processed) {
        logger.error("Pipeline error: {}", log::clipped(processed.error().text()));
        const PipelineOutcome outcome{.route = types::Route::REMOTE_ONLY, .intent = types::Intent::UNKNOWN};
        UpstreamTrip trip{
            .stream = stream, .variant = Forwarded::Unchanged, .as_received = true, .caching = caching};
        auto cached = co_await cached_before_forwarding(state, request, authorization, sent_key, arrival,
                                                        outcome, trip);
        if (cached) co_return std::move(*cached);
        auto sent = co_await to_upstream(std::move(state), std::move(request), std::move(received),
                                         std::move(authorization), arrival, std::move(trip));
        co_return labelled(std::move(sent), outcome);
    }
    types::PipelineResult& result = *processed;
    if (result.route == types::Route::LOCAL_ONLY) {
        logger.info("Intent: {}, Route: {}, Local: {}", types::to_string(result.classification.intent),
                    types::to_string(result.route), result.is_local);
        co_return co_await answer_locally(std::move(state), std::move(request), std::move(received),
                                          std::move(authorization), arrival, result, stream, caching,
                                          sent_key);
    }

    const PipelineSavings savings{.shortening = result.compression, .images = result.image_savings};
    const bool untouched = !stream && result.messages == request.messages;
    if (!untouched) request.messages = std::move(result.messages);
    UpstreamTrip trip{.stream = stream, .as_received = untouched, .caching = caching};
    const PipelineOutcome outcome{.route = result.route, .intent = result.classification.intent};
    auto cached =
        co_await cached_before_forwarding(state, request, authorization, sent_key, arrival, outcome, trip);
    logger.info("Intent: {}, Route: {}, Local: {}", types::to_string(result.classification.intent),
                types::to_string(cached ? types::Route::CACHED : result.route), result.is_local);
    if (cached) co_return std::move(*cached);
    auto sent = co_await to_upstream(std::move(state), std::move(request), std::move(received),
                                     std::move(authorization), arrival, std::move(trip), savings);
    co_return labelled(std::move(sent), outcome);
}

}  // namespace

RoadResult non_stream_chat_completions(std::shared_ptr<const AppState> state,
                                       types::ChatCompletionRequest request, std::string body,
                                       std::optional<std::string> authorization, Instant arrival,
                                       CacheUse caching) {
    return pipeline_road(std::move(state), std::move(request), std::move(body), std::move(authorization),
                         arrival, false, caching);
}

RoadResult pipeline_stream_chat_completions(std::shared_ptr<const AppState> state,
                                            types::ChatCompletionRequest request,
                                            std::optional<std::string> authorization, Instant arrival,
                                            CacheUse caching) {
    return pipeline_road(std::move(state), std::move(request), {}, std::move(authorization), arrival, true,
                         caching);
}

}  // namespace quellbox::server
