#pragma once
// How the response cache takes part in a request on the pipeline and stream roads (bypassed requests
// and requests for the local model pass it by).
//
// A request is cacheable when the cache is on, it asks for temperature 0 (or carries
// "x-quellbox-cache: force") and it carries no "cache-control: no-store"; "cache-control: no-cache"
// skips the look-up but still stores the fresh answer. Its key hashes the upstream URL, the body as the
// upstream receives it without the stream members, and the authorization value. A stored answer
// answers only a request of its own kind: a streamed request never gets a whole JSON answer, nor the
// other way round.

#include <memory>
#include <string>
#include <vector>

#include "cache/cache_key.hpp"
#include "cache/cache_store.hpp"
#include "cache/cached_answer.hpp"
#include "http_server/message.hpp"
#include "runtime/task.hpp"
#include "server/app_state.hpp"
#include "types/chat_completion_request.hpp"

namespace quellbox::server {

struct CacheFlight;

struct CacheUse {
    bool look_up = false;  // a stored answer may answer the request
    bool store = false;    // the request's answer may be stored (true whenever look_up is)
};

CacheUse cache_use(const AppState& state, const types::ChatCompletionRequest& request,
                   const http::Headers& headers);

// The body a key hashes: the request as JSON without its stream members.
std::string key_body(types::ChatCompletionRequest& request);

cache::CacheKey upstream_cache_key(const AppState& state, std::string_view body,
                                   const std::optional<std::string>& authorization);

// The look-up by meaning of a request: the shape of its conversation (its key with the latest user
// message's text left out) and that text.
struct SemanticProbe {
    cache::CacheKey shape{};
    std::string text;
};

// The probe of a request as it is about to go upstream; nothing without an embeddings endpoint, or
// without a latest user message that has text.
std::optional<SemanticProbe> semantic_probe(const AppState& state,
                                            const types::ChatCompletionRequest& request,
                                            const std::optional<std::string>& authorization);

// A request that calls the model server and hands its answer to the cache. Identical requests wait
// for it; going away without complete() (no answer worth storing, or the client left) sends them on
// their own way.
class CacheLead {
  public:
    CacheLead(std::shared_ptr<const AppState> state, cache::CacheKey key, cache::AnswerKind kind,
              std::vector<cache::CacheKey> aliases, std::optional<cache::SemanticEntry> semantic,
              std::shared_ptr<CacheFlight> flight);
    ~CacheLead();
    CacheLead(const CacheLead&) = delete;
    CacheLead& operator=(const CacheLead&) = delete;

    cache::AnswerKind kind() const { return kind_; }
    // Hands a complete 2xx answer to the waiting requests and the store.
    void complete(cache::CachedAnswer answer);

  private:
    std::shared_ptr<const AppState> state_;
    cache::CacheKey key_;
    cache::AnswerKind kind_;
    std::vector<cache::CacheKey> aliases_;
    std::optional<cache::SemanticEntry> semantic_;
    std::shared_ptr<CacheFlight> flight_;
};

// What the cache says before a call: a stored answer (hit), or the lead that stores the answer of
// the call the request now makes (null when it is not to be stored).
struct CacheAsk {
    std::shared_ptr<const cache::CachedAnswer> hit;
    std::shared_ptr<CacheLead> lead;
};

// Looks the key up (unless use says not to), then by meaning when there is a probe, and else joins
// the identical requests in flight: leads them, or waits for their leader's answer. Counts the hit or
// the miss.
runtime::Task<CacheAsk> ask_cache(std::shared_ptr<const AppState> state, CacheUse use, cache::CacheKey key,
                                  cache::AnswerKind kind, std::vector<cache::CacheKey> aliases,
                                  std::optional<SemanticProbe> probe);

// A look-up alone, neither counted nor joining a flight: the answer stored under key, if of this kind.
runtime::Task<std::shared_ptr<const cache::CachedAnswer>> find_cached(std::shared_ptr<const AppState> state,
                                                                      cache::CacheKey key,
                                                                      cache::AnswerKind kind);

// The answer to a hit, counted (with the tokens it saved, priced for the model the client named): the
// stored JSON body, or the stored event stream, with "x-quellbox-cache: hit".
http::Response cached_response(const AppState& state, const cache::CachedAnswer& answer,
                               std::string_view model);

}  // namespace quellbox::server
