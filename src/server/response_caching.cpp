#include "server/response_caching.hpp"

#include "cache/response_cache.hpp"
#include "intent/latest_user_message.hpp"
#include "log/log.hpp"
#include "server/cache_flights.hpp"
#include "server/cache_reads.hpp"
#include "server/embedding_client.hpp"
#include "server/pricing.hpp"
#include "server/roads.hpp"
#include "types/ascii_case.hpp"
#include "types/chat_json.hpp"

namespace quellbox::server {
namespace {

// Whether a cache-control header holds the directive, among its comma-separated ones.
bool has_directive(const http::Headers& headers, std::string_view directive) {
    for (const http::Header& header : headers.fields()) {
        if (!types::iequals(header.name, "cache-control")) continue;
        std::string_view rest = header.value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            if (types::iequals(http::trim_ows(rest.substr(0, comma)), directive)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Several choices are a sample, not one answer to repeat; "n" travels as the client wrote it.
bool asks_for_one_choice(const types::ChatCompletionRequest& request) {
    for (const types::RawMember& member : request.extra) {
        // The value is compared as raw JSON text, so 1.0 keeps a request out of the cache just as
        // 2 does.
        if (member.key == "n") return member.value == "1" || member.value == "null";
    }
    return true;
}

}  // namespace

CacheUse cache_use(const AppState& state, const types::ChatCompletionRequest& request,
                   const http::Headers& headers) {
    if (!state.cache) return {};
    const auto force = headers.find("x-quellbox-cache");
    const bool forced = force && types::iequals(http::trim_ows(*force), "force");
    if (!forced && request.temperature != 0.0f) return {};
    if (!asks_for_one_choice(request)) return {};
    if (has_directive(headers, "no-store")) return {};
    return {.look_up = !has_directive(headers, "no-cache"), .store = true};
}

// The request is changed during the call but has its stream members back on return. With or
// without "stream": true it gives the same text, so whoever uses the key must compare the answer
// kind as well.
std::string key_body(types::ChatCompletionRequest& request) {
    // Taken out for the writing and put back, rather than writing a copy of the whole request.
    auto stream = std::exchange(request.stream, std::nullopt);
    auto stream_options = std::exchange(request.stream_options, std::nullopt);
    std::string body = types::write_request(request);
    request.stream = stream;
    request.stream_options = stream_options;
    return body;
}

cache::CacheKey upstream_cache_key(const AppState& state, std::string_view body,
                                   const std::optional<std::string>& authorization) {
    std::optional<std::string_view> credentials;
    if (authorization) credentials = *authorization;
    return cache::cache_key(upstream_chat_url(state), body, credentials);
}

std::optional<SemanticProbe> semantic_probe(const AppState& state,
                                            const types::ChatCompletionRequest& request,
                                            const std::optional<std::string>& authorization) {
    if (!state.config.cache.embedding_endpoint) return std::nullopt;
    const types::ChatMessage* latest = intent::latest_user_message(request.messages);
    if (!latest) return std::nullopt;
    SemanticProbe probe{.text = latest->content.text_content()};
    if (probe.text.empty()) return std::nullopt;
    types::ChatCompletionRequest shape = request;
    shape.messages[static_cast<std::size_t>(latest - request.messages.data())].content =
        types::MessageContent{types::MessageContent::Text{}};
    // Shapes and requests never share a key: a shape is hashed under a URL of its own.
    std::optional<std::string_view> credentials;
    if (authorization) credentials = *authorization;
    probe.shape = cache::cache_key("shape:" + upstream_chat_url(state), key_body(shape), credentials);
    return probe;
}

CacheLead::CacheLead(std::shared_ptr<const AppState> state, cache::CacheKey key, cache::AnswerKind kind,
                     std::vector<cache::CacheKey> aliases, std::optional<cache::SemanticEntry> semantic,
                     std::shared_ptr<CacheFlight> flight)
    : state_(std::move(state)),
      key_(key),
      kind_(kind),
      aliases_(std::move(aliases)),
      semantic_(std::move(semantic)),
      flight_(std::move(flight)) {}

CacheLead::~CacheLead() {
    // complete() resets flight_, so an answer that has landed is not followed by a null one here.
    if (flight_) state_->cache_flights->land({key_, kind_}, flight_, nullptr);
}

void CacheLead::complete(cache::CachedAnswer answer) {
    auto shared = std::make_shared<const cache::CachedAnswer>(std::move(answer));
    std::function<void()> stored;
    if (flight_) {
        state_->cache_flights->land({key_, kind_}, flight_, shared);
        stored = [flights = state_->cache_flights, key = CacheFlights::Key{key_, kind_}, flight = flight_] {
            flights->leave(key, flight);
        };
        flight_.reset();
    }
    state_->cache->store(key_, std::move(shared), std::move(aliases_), std::move(semantic_),
                         std::move(stored));
}

runtime::Task<std::shared_ptr<const cache::CachedAnswer>> find_cached(std::shared_ptr<const AppState> state,
                                                                      cache::CacheKey key,
                                                                      cache::AnswerKind kind) {
    if (auto landed = state->cache_flights->landed_answer({key, kind})) co_return landed;
    std::optional<cache::CachedAnswer> stored = co_await state->cache_reads->find(key);
    if (!stored || stored->kind != kind) co_return nullptr;
    co_return std::make_shared<const cache::CachedAnswer>(std::move(*stored));
}

runtime::Task<CacheAsk> ask_cache(std::shared_ptr<const AppState> state, CacheUse use, cache::CacheKey key,
                                  cache::AnswerKind kind, std::vector<cache::CacheKey> aliases,
                                  std::optional<SemanticProbe> probe) {
    static spdlog::logger& logger = log::get(log::kCache);
    CacheAsk ask;
    if (use.look_up) ask.hit = co_await find_cached(state, key, kind);
    std::optional<cache::SemanticEntry> semantic;
    if (!ask.hit && use.store && probe) {
        std::optional<std::vector<float>> embedding = co_await embed_text(*state, probe->text);
        if (embedding)
            semantic = cache::SemanticEntry{.shape = probe->shape, .embedding = std::move(*embedding)};
    }
    if (!ask.hit && use.look_up && semantic) {
        std::optional<cache::CachedAnswer> similar = co_await state->cache_reads->find_similar(
            semantic->shape, semantic->embedding, state->config.cache.similarity_threshold);
        if (similar && similar->kind == kind) {
            logger.debug("A stored conversation of the same shape is similar enough");
            ask.hit = std::make_shared<const cache::CachedAnswer>(std::move(*similar));
        }
    }
    if (!ask.hit && use.store) {
        if (!use.look_up) {
            auto flight = state->cache_flights->take_over({key, kind});
            ask.lead = std::make_shared<CacheLead>(state, key, kind, std::move(aliases), std::move(semantic),
                                                   std::move(flight));
        } else if (CacheFlights::Joined joined = state->cache_flights->join({key, kind}); joined.leader) {
            ask.lead = std::make_shared<CacheLead>(state, key, kind, std::move(aliases), std::move(semantic),
                                                   std::move(joined.flight));
        } else {
            logger.debug("Waiting for the answer of an identical request in flight");
            // Without an answer from the leader, this request goes its own way, unstored.
            if (co_await joined.flight->landed.wait()) ask.hit = joined.flight->answer;
        }
    }
    if (!ask.hit) state->metrics->add_cache_miss();
    co_return ask;
}

http::Response cached_response(const AppState& state, const cache::CachedAnswer& answer,
                               std::string_view model) {
    state.metrics->add_cache_hit(answer.prompt_tokens + answer.completion_tokens);
    const auto price = price_for(state.config.pricing, model);
    state.metrics->add_saving(SavingSource::cache_hits, answer.prompt_tokens + answer.completion_tokens,
                              price ? cost_of(*price, answer.prompt_tokens, answer.completion_tokens) : 0.0);
    http::Response response;
    if (answer.kind == cache::AnswerKind::Stream) {
        response = event_stream_response(answer.status);
    } else {
        response.status = answer.status;
        response.headers.add("content-type", "application/json");
    }
    response.headers.add("x-quellbox-cache", "hit");
    response.body = answer.body;
    return response;
}

}  // namespace quellbox::server
