#include "cache/redis_link.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace quellbox::cache {

RedisLink::RedisLink(RedisLinkSettings settings)
    : settings_(std::move(settings)), name_(config::describe(settings_.address)) {}

std::expected<std::vector<RedisReply>, std::string> RedisLink::run(std::span<const RedisCommand> commands) {
    bool probe = false;
    bool reused = false;
    auto connection = take(probe, reused);
    if (connection) {
        auto replies = connection->run(commands);
        // An idle connection may have been closed by a server that restarted since: one more try on a
        // fresh connection tells that apart from an outage.
        if (!replies && reused) {
            // The batch is sent again from its start, and the server may already have carried it
            // out once, so commands passed to run() must bear being repeated.
            connection = RedisConnection::open(settings_.address, settings_.timeouts);
            if (connection) replies = connection->run(commands);
        }
        if (replies) {
            succeeded(std::move(*connection));
            return replies;
        }
        // Closes the broken connection and leaves its reason in `connection`, where a failed open
        // leaves its own, so the line below can read either.
        if (connection) connection = std::unexpected(std::move(replies.error()));
    }
    failed(connection.error(), probe);
    return std::unexpected(std::move(connection.error()));
}

std::expected<RedisConnection, std::string> RedisLink::take(bool& probe, bool& reused) {
    {
        std::lock_guard lock(mutex_);
        if (down_) {
            const Clock::time_point now = Clock::now();
            if (now < retry_at_) return std::unexpected("unreachable, retrying later");
            // This call is the retry; the others keep failing at once meanwhile.
            probe = true;
            // Moved on under the lock before connecting, so that other callers see a later time
            // and do not probe too.
            retry_at_ = now + backoff_;
        } else if (!idle_.empty()) {
            RedisConnection connection = std::move(idle_.back());
            idle_.pop_back();
            reused = true;
            return connection;
        }
    }
    // Reached after the lock is released, so a slow connect does not hold up the other threads.
    return RedisConnection::open(settings_.address, settings_.timeouts);
}

void RedisLink::failed(const std::string& reason, bool probe) {
    static spdlog::logger& logger = log::get(log::kCache);
    std::lock_guard lock(mutex_);
    if (!down_) {
        down_ = true;
        backoff_ = settings_.first_retry;
        logger.warn(
            "Response cache: Redis at {} is unreachable ({}); requests go upstream as misses meanwhile",
            name_, reason);
    } else if (probe) {
        backoff_ = std::min(backoff_ * 2, settings_.last_retry);
    } else {
        return;
    }
    retry_at_ = Clock::now() + backoff_;
    // The other idle connections went down with the server.
    idle_.clear();
}

void RedisLink::succeeded(RedisConnection connection) {
    static spdlog::logger& logger = log::get(log::kCache);
    std::lock_guard lock(mutex_);
    // Any exchange that works ends the outage, not only the probe. `backoff_` needs no reset,
    // since failed() starts it afresh at the next outage.
    if (down_) {
        down_ = false;
        logger.info("Response cache: Redis at {} is back", name_);
    }
    idle_.push_back(std::move(connection));
}

}  // namespace quellbox::cache
