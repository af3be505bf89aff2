#include "server/server.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "http_server/server.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "server/app_state.hpp"
#include "server/bind_address.hpp"
#include "server/routes.hpp"

namespace quellbox::server {

Server::Server(std::shared_ptr<AppState> state, http::SocketAddress bind_addr,
               std::vector<runtime::Executor> loops)
    : state_(std::move(state)), bind_addr_(std::move(bind_addr)), loops_(std::move(loops)) {}

error::Result<Server> Server::create(config::Config config, std::vector<runtime::Executor> loops) {
    auto bind_addr = parse_bind_address(config.server.bind);
    if (!bind_addr) {
        return std::unexpected(error::Error::config(
            error::ConfigError::validation("Invalid bind address: " + bind_addr.error())));
    }

    http::ClientSettings settings;
    settings.total_timeout = http::ClientSettings::timeout_from_seconds(config.server.upstream_timeout_secs);
    // In MiB; clamped where the byte count would overflow.
    settings.max_body_bytes =
        static_cast<std::size_t>(std::min<std::uint64_t>(config.server.max_upstream_body_mb,
                                                         std::numeric_limits<std::size_t>::max() >> 20)
                                 << 20);
    auto client = http::OutboundClient::create(loops, settings);
    if (!client) return std::unexpected(error::Error::config(error::ConfigError::validation(client.error())));

    auto state = make_app_state(std::move(config), loops, std::move(*client));
    if (!state) return std::unexpected(std::move(state.error()));
    return Server(std::move(*state), std::move(*bind_addr), std::move(loops));
}

runtime::Task<error::Error> Server::run(std::function<void(const http::SocketAddress&)> on_listening) {
    // The serving state is a copy: it shares the client and the counters with the original and builds
    // a pipeline of its own.
    auto serving = std::make_shared<AppState>(*state_);
    auto pipeline = pipeline::Pipeline::create(serving->config, loops_, serving->local_model_health);
    if (!pipeline) {
        // Nothing is served yet; the start ends here, as it would on a broken invariant.
        std::cerr << "Failed to clone pipeline: " << pipeline.error().diagnostic() << std::endl;
        std::_Exit(1);
    }
    serving->pipeline = std::make_shared<const pipeline::Pipeline>(std::move(*pipeline));
    // The serving state, and with it the counter, lives as long as the connections that hold the handler.
    const config::ServerConfig& section = serving->config.server;
    http::ServerOptions options;
    // Clamped as the outbound client's time-outs are, so that a huge setting cannot overflow a deadline.
    const auto seconds = [](std::uint64_t value) {
        return std::chrono::duration_cast<std::chrono::seconds>(
            http::ClientSettings::timeout_from_seconds(value));
    };
    options.write_timeout = seconds(section.client_write_timeout_secs);
    options.body_timeout = seconds(section.client_body_timeout_secs);
    options.max_connections = section.max_connections;
    options.max_body_bytes = std::size_t{serving->config.server.max_body_mb} << 20;
    options.open_connections = &serving->metrics->open_connections();
    options.refused_connections = &serving->metrics->refused_connections();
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
