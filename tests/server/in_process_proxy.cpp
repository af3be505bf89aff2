#include "server/in_process_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <csignal>
#include <functional>
#include <future>
#include <iostream>

#include "config/config_loader.hpp"
#include "log/log.hpp"
#include "server/server.hpp"

namespace quellbox::testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

// Creates the server and serves until the runtime stops. `bound` learns the port once the socket
// listens, or 0 when the server cannot be made or bound.
runtime::Task<void> serve(config::Config config, std::vector<runtime::Executor> loops,
                          std::shared_ptr<std::promise<std::uint16_t>> bound) {
    auto server = server::Server::create(std::move(config), std::move(loops));
    if (!server) {
        std::cerr << "Error: " << server.error().diagnostic() << std::endl;
        bound->set_value(0);
        co_return;
    }
    bool listening = false;
    std::function<void(const http::SocketAddress&)> on_listening = [&](const http::SocketAddress& address) {
        listening = true;
        bound->set_value(address.port);
    };
    error::Error ended = co_await server->run(std::move(on_listening));
    std::cerr << "Error: " << ended.diagnostic() << std::endl;
    if (!listening) bound->set_value(0);
}

}  // namespace

InProcessProxy::InProcessProxy(ProxyOptions options)
    // Every target of the proxy's loggers, at the configured level.
    : log_({log::kMain, log::kConfig, log::kServer, log::kPipeline, log::kIntent, log::kLlm, log::kCache},
           options.log_level) {
    // As the binary does: a client gone mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto config = config::load_from_file(dir_.write("quellbox.yaml", config_yaml(options)));
    if (!config) {
        std::cerr << "Error: " << config.error().debug() << std::endl;
        return;
    }
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    std::future<std::uint16_t> port = bound->get_future();
    boost::asio::co_spawn(runtime_.executor(), serve(std::move(*config), runtime_.executors(), bound),
                          boost::asio::detached);
    loops_ = std::thread([this] { runtime_.run(); });
    if (port.wait_for(kStartLimit) == std::future_status::ready) port_ = port.get();
}

InProcessProxy::~InProcessProxy() {
    runtime_.stop();
    if (loops_.joinable()) loops_.join();
}

}  // namespace quellbox::testing
