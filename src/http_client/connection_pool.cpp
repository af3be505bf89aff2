#include "http_client/connection_pool.hpp"

#include <algorithm>

namespace quellbox::http {

using runtime::Executor;

ConnectionPool::ConnectionPool(Executor executor, std::chrono::seconds idle_timeout)
    : executor_(executor), idle_timeout_(idle_timeout), sweep_timer_(executor) {}

std::shared_ptr<OutboundConnection> ConnectionPool::take(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto idle = std::ranges::find(idle_, key, &Idle::key);
    if (idle == idle_.end()) return nullptr;
    const auto oldest_allowed = std::chrono::steady_clock::now() - idle_timeout_;
    while (!idle->connections.empty()) {
        std::shared_ptr<OutboundConnection> connection = std::move(idle->connections.back());
        idle->connections.pop_back();
        if (connection->stop_watching() && connection->idle_since() > oldest_allowed) return connection;
    }
    return nullptr;
}

void ConnectionPool::give_back(std::shared_ptr<OutboundConnection> connection) {
    std::lock_guard lock(mutex_);
    auto idle = std::ranges::find(idle_, connection->key(), &Idle::key);
    if (idle == idle_.end()) idle = idle_.insert(idle_.end(), Idle{connection->key(), {}});
    if (idle->connections.size() >= kMaxIdlePerKey) return;  // closed as it goes
    connection->watch_idle(weak_from_this());
    idle->connections.push_back(std::move(connection));
    if (!sweep_armed_) arm_sweep(std::chrono::steady_clock::now() + idle_timeout_);
}

void ConnectionPool::discard(const OutboundConnection* connection) {
    std::lock_guard lock(mutex_);
    for (Idle& idle : idle_) {
        std::erase_if(idle.connections, [&](const auto& pooled) { return pooled.get() == connection; });
    }
}

std::size_t ConnectionPool::idle_connections() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Idle& idle : idle_) count += idle.connections.size();
    return count;
}

void ConnectionPool::arm_sweep(std::chrono::steady_clock::time_point when) {
    sweep_armed_ = true;
    sweep_timer_.expires_at(when);
    sweep_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->sweep();
    });
}

void ConnectionPool::sweep() {
    std::lock_guard lock(mutex_);
    sweep_armed_ = false;
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (Idle& idle : idle_) {
        // Oldest first: the expired ones form a prefix.
        auto expired = std::ranges::find_if(idle.connections, [&](const auto& connection) {
            return connection->idle_since() + idle_timeout_ > now;
        });
        idle.connections.erase(idle.connections.begin(), expired);
        if (!idle.connections.empty())
            next = std::min(next, idle.connections.front()->idle_since() + idle_timeout_);
    }
    if (next != std::chrono::steady_clock::time_point::max()) arm_sweep(next);
}

}  // namespace quellbox::http
