#pragma once
// Server: builds the proxy from its configuration (create) and serves until the process ends (run).

#include <functional>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http_server/server.hpp"
#include "runtime/task.hpp"

namespace quellbox::server {

struct AppState;

class Server {
  public:
    // Parses the bind address, builds the pipeline and the outbound client, creates the counters.
    // Connections and outbound calls are spread over the runtime's loops.
    static error::Result<Server> create(config::Config config, std::vector<runtime::Executor> loops);

    // Binds and serves; returns only with the Io error that ended it. on_listening, when given, learns
    // the bound address once the socket listens.
    runtime::Task<error::Error> run(std::function<void(const http::SocketAddress&)> on_listening = {});

  private:
    Server(std::shared_ptr<AppState> state, http::SocketAddress bind_addr,
           std::vector<runtime::Executor> loops);

    std::shared_ptr<AppState> state_;
    http::SocketAddress bind_addr_;
    std::vector<runtime::Executor> loops_;
};

}  // namespace quellbox::server
