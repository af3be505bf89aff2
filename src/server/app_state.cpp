#include "server/app_state.hpp"

#include "cache/response_cache.hpp"
#include "llm/local_model_health.hpp"
#include "pipeline/pipeline.hpp"
#include "server/cache_flights.hpp"
#include "server/cache_reads.hpp"

namespace quellbox::server {

error::Result<std::shared_ptr<AppState>> make_app_state(config::Config config,
                                                        const std::vector<runtime::Executor>& loops,
                                                        std::shared_ptr<http::OutboundClient> client) {
    auto health = std::make_shared<llm::LocalModelHealth>(
        config.llm.endpoint, std::chrono::milliseconds(config.llm.down_recheck_ms));
    auto pipeline = pipeline::Pipeline::create(config, loops, health);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));

    auto state = std::make_shared<AppState>();
    state->config = std::move(config);
    state->pipeline = std::make_shared<const pipeline::Pipeline>(std::move(*pipeline));
    state->outbound_client = std::move(client);
    state->stats->write([&](Stats& stats) {
        stats.limits = {.name_bytes = state->config.server.max_model_name_bytes,
                        .models = state->config.server.max_tracked_models};
    });
    state->local_model_health = std::move(health);
    state->cache = cache::ResponseCache::open(state->config.cache);
    if (state->cache) {
        state->cache_reads = std::make_shared<CacheReads>(state->cache);
        state->cache_flights = std::make_shared<CacheFlights>();
    }
    return state;
}

}  // namespace quellbox::server
