#pragma once
// Server: builds the proxy from its configuration (create) and serves until the process ends (run).

#include <memory>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http/task.hpp"

namespace quellbox::server {

struct AppState;

class Server {
public:
    // Parses the bind address, builds the pipeline and the outbound client, creates the counters.
    static error::Result<Server> create(config::Config config, http::Executor executor);

    // Binds and serves; returns only with the Io error that ended it.
    http::Task<error::Error> run();

private:
    explicit Server(std::shared_ptr<AppState> state);
    std::shared_ptr<AppState> state_;
};

}  // namespace quellbox::server
