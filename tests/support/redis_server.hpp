#pragma once
// RedisServer: a redis-server of the test's own on a free loopback port, without persistence
// (--save '' --appendonly no), in a scratch directory. It can be stopped and started again on the same
// port, empty, as a server that crashed and came back. Killed when the object goes away.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/scratch_dir.hpp"

namespace quellbox::testing {

class RedisServer {
  public:
    // The redis-server program on PATH; nothing when it is not installed (the tests skip then).
    static std::optional<std::filesystem::path> program();

    // Starts the server when the program exists.
    RedisServer();
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    // Serving: it said it accepts connections.
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    // "redis://127.0.0.1:<port>/<db>", as cache.backend takes it.
    std::string url(unsigned db = 0) const;

    // Kills the server (nothing is flushed: it has no persistence).
    void stop();
    // Starts it again on its port; false when it did not come up.
    bool start();

  private:
    ScratchDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

}  // namespace quellbox::testing
