#pragma once
// ConnectionPool: the idle outbound connections of one loop, by key (origin, and proxy when there is
// one). The most recently used connection is taken first, so that a light load keeps few connections
// warm and lets the rest expire. A connection idle for longer than the idle time-out is closed by a
// sweep that runs only while connections are pooled; one seen closed by the other side (or sending
// stray bytes) leaves the pool at once.
//
// Thread-safe: calls may come from coroutines on other executors than the loop's.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "http_client/outbound_connection.hpp"
#include "runtime/task.hpp"

namespace quellbox::http {

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  public:
    // At most this many idle connections are kept per key; more are closed.
    static constexpr std::size_t kMaxIdlePerKey = 256;

    ConnectionPool(runtime::Executor executor, std::chrono::seconds idle_timeout);

    runtime::Executor executor() const { return executor_; }
    // An idle connection for this key, ready for a request; null when there is none.
    std::shared_ptr<OutboundConnection> take(std::string_view key);
    void give_back(std::shared_ptr<OutboundConnection> connection);
    // Drops a pooled connection that turned out to be unusable.
    void discard(const OutboundConnection* connection);

    std::size_t idle_connections() const;

  private:
    struct Idle {
        std::string key;
        std::vector<std::shared_ptr<OutboundConnection>> connections;  // oldest first
    };

    void sweep();
    void arm_sweep(std::chrono::steady_clock::time_point when);

    runtime::Executor executor_;
    std::chrono::seconds idle_timeout_;
    mutable std::mutex mutex_;
    std::vector<Idle> idle_;
    boost::asio::steady_timer sweep_timer_;
    bool sweep_armed_ = false;
};

}  // namespace quellbox::http
