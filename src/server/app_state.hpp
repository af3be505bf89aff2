#pragma once
// AppState: what every request handler shares for the life of the process. The configuration, the
// pipeline and the outbound client are read-only and used without locks; the two counters are
// lock-guarded, the metrics lock-free, the response cache safe from any thread, and all of them are
// shared between a state and its copies. A copy that serves builds its own pipeline (see Server::run).
// make_app_state builds one around the outbound client it is given, so that whoever builds the routes
// (the server, a test) chooses the client the roads call through.

#include <cstdint>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http_client/client.hpp"
#include "server/locked.hpp"
#include "server/metrics.hpp"
#include "server/stats.hpp"

namespace quellbox::pipeline {
class Pipeline;
}
namespace quellbox::llm {
class LocalModelHealth;
}
namespace quellbox::cache {
class ResponseCache;
}

namespace quellbox::server {

class CacheFlights;
class CacheReads;

struct AppState {
    config::Config config;
    std::shared_ptr<const pipeline::Pipeline> pipeline;
    std::shared_ptr<http::OutboundClient> outbound_client;
    // Whether the local LLM server is known to be down; shared with the pipeline's classifier.
    std::shared_ptr<llm::LocalModelHealth> local_model_health;
    std::shared_ptr<Locked<std::uint64_t>> requests_processed = std::make_shared<Locked<std::uint64_t>>();
    std::shared_ptr<Locked<Stats>> stats = std::make_shared<Locked<Stats>>();
    std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
    // The response cache, its look-ups and its answers in flight; all null when the cache is off or
    // unusable.
    std::shared_ptr<cache::ResponseCache> cache;
    std::shared_ptr<CacheReads> cache_reads;
    std::shared_ptr<CacheFlights> cache_flights;
};

// The state of a server of `config` whose roads call through `client`: the pipeline (its local-model
// client on `loops`), the counters with their limits, the local model's health and, when configured and
// usable, the response cache. Fails only as Pipeline::create does.
error::Result<std::shared_ptr<AppState>> make_app_state(config::Config config,
                                                        const std::vector<runtime::Executor>& loops,
                                                        std::shared_ptr<http::OutboundClient> client);

}  // namespace quellbox::server
