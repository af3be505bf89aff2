// The streaming road: the request, with usage reporting switched on, goes to the local LLM server (for
// the local model) or to the upstream, and the answer is relayed through an SseTapStream as it arrives.
// A cacheable request for the upstream is first looked up in the response cache, and a hit replays
// the stored event stream without calling the upstream.

#include "cache/response_cache.hpp"
#include "http/headers.hpp"
#include "http/reason_phrase.hpp"
#include "log/clipped.hpp"
#include "log/log.hpp"
#include "server/chat_handler.hpp"
#include "server/relay.hpp"
#include "server/roads.hpp"
#include "server/sse_tap_stream.hpp"
#include "server/upstream_probe.hpp"
#include "types/chat_json.hpp"

namespace quellbox::server {

RoadResult stream_chat_completions(std::shared_ptr<const AppState> state,
                                   types::ChatCompletionRequest request,
                                   std::optional<std::string> authorization, Instant arrival,
                                   CacheUse caching) {
    static spdlog::logger& logger = log::get(log::kServer);
    const std::string model = modified_model_name(request.model);
    const bool local = model == state->config.llm.model;

    // Streams from the local server pass the cache by.
    if (local) caching = {};
    std::shared_ptr<CacheLead> lead;
    if (caching.store) {
        const cache::CacheKey key = upstream_cache_key(*state, key_body(request), authorization);
        std::optional<SemanticProbe> probe = semantic_probe(*state, request, authorization);
        std::vector<cache::CacheKey> no_aliases;
        CacheAsk ask = co_await ask_cache(state, caching, key, cache::AnswerKind::Stream,
                                          std::move(no_aliases), std::move(probe));
        if (ask.hit) {
            logger.info("Answered from the cache (model={})", log::clipped(model));
            http::Response response = cached_response(*state, *ask.hit, model);
            state->metrics->observe_road(TimedRoad::Stream, std::chrono::steady_clock::now() - arrival);
            co_return response;
        }
        lead = std::move(ask.lead);
    }

    // Counted before the call, so that streams that fail to connect are counted too.
    state->stats->write([&](Stats& stats) {
        if (local) {
            stats.record_llm_stream(model);
        } else {
            stats.record_stream(model);
        }
    });

    if (!request.stream_options) request.stream_options = types::StreamOptions{.include_usage = true};
    const std::uint64_t body_bytes = message_text_bytes(request);

    // The local server never sees the client's credentials.
    http::OutboundRequest call =
        chat_call(local ? state->config.llm.endpoint : upstream_chat_url(*state),
                  types::write_request(request), local ? std::nullopt : std::move(authorization));
    const CallFailureLog log_failure = [&](const error::HttpFailure& failure, double elapsed) {
        if (local) {
            logger.error("Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                         log::clipped(model), elapsed, failure.connect, failure.timeout,
                         error::error_chain(failure));
        } else {
            logger.error(
                "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} "
                "body={} "
                "decode={}): {} | debug: {}",
                log::clipped(model), elapsed, body_bytes, failure.connect, failure.timeout, failure.body,
                failure.decode, error::error_chain(failure), failure.diagnostic());
        }
    };
    auto answer = co_await open_call(*state, std::move(call), "upstream", !local, log_failure);
    if (!answer) {
        if (!local) {
            probe_upstream(co_await runtime::current_executor(),
                           upstream_host(state->config.server.upstream_url) + ":443");
        }
        co_return std::unexpected(std::move(answer.error()));
    }

    const unsigned status = (*answer)->status();
    if (status < 200 || status > 299) {
        logger.error("Stream upstream returned non-2xx: {} (model={} local={})", http::status_text(status),
                     log::clipped(model), local);
    }

    http::Response response = event_stream_response(status);
    if (caching.store) response.headers.add("x-quellbox-cache", "miss");
    auto tap = std::make_unique<SseTapStream>(std::move(*answer), model,
                                              local ? StreamSource::LocalModel : StreamSource::Upstream,
                                              state->stats, state->metrics, arrival);
    if (lead && status >= 200 && status <= 299) {
        tap->capture(
            std::make_unique<StreamCapture>(std::move(lead), status, state->cache->max_entry_bytes()));
    }
    response.stream = std::move(tap);
    co_return response;
}

}  // namespace quellbox::server
