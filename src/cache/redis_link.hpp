#pragma once
// RedisLink: a Redis server as the cache's threads share it. Each call takes an idle connection (or
// makes one; there are never more than threads calling) and puts it back after a clean exchange.
//
// An outage is one event: its first failure writes one WARN line and the link backs off. While it
// backs off, calls fail at once without touching the network, except one call per back-off period that
// tries to connect again; the period doubles from `first_retry` up to `last_retry` while the server
// stays away. The first exchange that works again writes one INFO line.
//
// Thread-safety: run() from any number of threads at once.

#include <chrono>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "cache/redis_connection.hpp"
#include "config/cache_backend.hpp"

namespace quellbox::cache {

struct RedisLinkSettings {
    config::RedisAddress address;
    RedisTimeouts timeouts;
    std::chrono::milliseconds first_retry{250};
    std::chrono::milliseconds last_retry{5000};
};

class RedisLink {
  public:
    explicit RedisLink(RedisLinkSettings settings);

    // The replies to the commands, sent pipelined on one connection; the reason when the server could not
    // be reached or stopped answering, or at once while an outage's back-off runs.
    std::expected<std::vector<RedisReply>, std::string> run(std::span<const RedisCommand> commands);

  private:
    using Clock = std::chrono::steady_clock;

    // A connection to use: an idle one, or a fresh one; the reason when none can be made now. `probe`
    // tells whether this call is the one retry that an outage's back-off allows.
    std::expected<RedisConnection, std::string> take(bool& probe, bool& reused);
    void failed(const std::string& reason, bool probe);
    void succeeded(RedisConnection connection);

    RedisLinkSettings settings_;
    const std::string name_;
    std::mutex mutex_;
    std::vector<RedisConnection> idle_;
    bool down_ = false;
    Clock::time_point retry_at_{};
    std::chrono::milliseconds backoff_{0};
};

}  // namespace quellbox::cache
