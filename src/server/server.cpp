#include "server/server.hpp"

#include <cstdlib>
#include <iostream>

#include "http/server.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "server/app_state.hpp"
#include "server/bind_address.hpp"
#include "server/routes.hpp"

namespace quellbox::server {

Server::Server(std::shared_ptr<AppState> state, http::SocketAddress bind_addr, std::vector<http::Executor> loops)
    : state_(std::move(state)), bind_addr_(std::move(bind_addr)), loops_(std::move(loops)) {}

error::Result<Server> Server::create(config::Config config, std::vector<http::Executor> loops) {
    auto bind_addr = parse_bind_address(config.server.bind);
    if (!bind_addr) {
        return std::unexpected(
            error::Error::config(error::ConfigError::validation("Invalid bind address: " + bind_addr.error())));
    }

    auto pipeline = pipeline::Pipeline::create(config, loops);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));

    http::ClientSettings settings;
    settings.total_timeout = http::ClientSettings::timeout_from_seconds(config.server.upstream_timeout_secs);
    auto client = http::OutboundClient::create(loops, settings);
    if (!client) return std::unexpected(error::Error::config(error::ConfigError::validation(client.error())));

    auto state = std::make_shared<AppState>();
    state->config = std::move(config);
    state->pipeline = std::make_shared<const pipeline::Pipeline>(std::move(*pipeline));
    state->outbound_client = std::move(*client);
    state->stats->write([&](Stats& stats) {
        stats.limits = {.name_bytes = state->config.server.max_model_name_bytes,
                        .models = state->config.server.max_tracked_models};
    });
    return Server(std::move(state), std::move(*bind_addr), std::move(loops));
}

http::Task<error::Error> Server::run(std::function<void(const http::SocketAddress&)> on_listening) {
    // The serving state is a copy: it shares the client and the counters with the original and builds
    // a pipeline of its own.
    auto serving = std::make_shared<AppState>(*state_);
    auto pipeline = pipeline::Pipeline::create(serving->config, loops_);
    if (!pipeline) {
        // Nothing is served yet; the start ends here, as it would on a broken invariant.
        std::cerr << "Failed to clone pipeline: " << pipeline.error().diagnostic() << std::endl;
        std::_Exit(1);
    }
    serving->pipeline = std::make_shared<const pipeline::Pipeline>(std::move(*pipeline));
    // The serving state, and with it the counter, lives as long as the connections that hold the handler.
    http::ServerOptions options;
    options.max_body_bytes = std::size_t{serving->config.server.max_body_mb} << 20;
    options.open_connections = &serving->metrics->open_connections();
    http::Handler handler = make_routes(std::move(serving));

    // The start line names the address actually bound (the real port when the configured one is 0, IPv6
    // in canonical form), so it is logged once the socket listens; a failed bind still logs the
    // configured address before its error.
    auto listener = http::HttpServer::bind(loops_, bind_addr_, std::move(handler), options);
    const http::SocketAddress bound = listener ? (*listener)->local_address() : bind_addr_;
    log::get(log::kServer).info("Starting QUELLBOX proxy server on {}", bound.to_string());
    if (!listener) co_return error::Error::io(std::move(listener.error()));
    if (on_listening) on_listening(bound);

    error::IoFailure failure = co_await (*listener)->serve();
    co_return error::Error::io(error::IoFailure::custom("Server error: " + failure.message));
}

}  // namespace quellbox::server
