#include "http_server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "http/host_port.hpp"
#include "http_server/http1_connection.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quellbox::http {

using runtime::Executor;
using runtime::Task;

using runtime::exception_text;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Long enough not to spin while the process is out of file descriptors, short enough that waiting
// clients hardly notice.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};

// Failures of the listening socket itself, as opposed to failures of one pending connection.
bool listener_failed(const boost::system::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
           ec == asio::error::invalid_argument || ec == asio::error::not_socket;
}

void report_connection_end(std::exception_ptr failure) {
    if (!failure) return;
    log::get(log::kServer).error("Connection task failed: {}", exception_text(std::move(failure)));
}

}  // namespace

struct HttpServer::Impl {
    tcp::acceptor acceptor;
    std::shared_ptr<const ConnectionContext> context;
    std::vector<Executor> loops;
    std::size_t next_loop = 0;
    // Shared with the connections' completion handlers, which may outlive the server.
    std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
};

std::string SocketAddress::to_string() const { return bracketed_host(ip) + ":" + std::to_string(port); }

std::expected<std::unique_ptr<HttpServer>, error::IoFailure> HttpServer::bind(std::vector<Executor> loops,
                                                                              const SocketAddress& address,
                                                                              Handler handler,
                                                                              ServerOptions options) {
    boost::system::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address.ip, ec);
    if (ec) return std::unexpected(error::IoFailure::from_error_code(ec));
    const tcp::endpoint endpoint(ip, address.port);

    tcp::acceptor acceptor(loops.front());
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (ec) return std::unexpected(error::IoFailure::from_error_code(ec));

    auto context = std::make_shared<const ConnectionContext>(std::move(handler), options);
    return std::unique_ptr<HttpServer>(new HttpServer(
        std::make_unique<Impl>(Impl{std::move(acceptor), std::move(context), std::move(loops)})));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

SocketAddress HttpServer::local_address() const {
    boost::system::error_code ec;
    const tcp::endpoint endpoint = impl_->acceptor.local_endpoint(ec);
    return SocketAddress{endpoint.address().to_string(), endpoint.port(), endpoint.address().is_v6()};
}

Task<error::IoFailure> HttpServer::serve() {
    tcp::acceptor& acceptor = impl_->acceptor;
    for (;;) {
        const Executor& loop = impl_->loops[impl_->next_loop++ % impl_->loops.size()];
        // Each loop runs on one thread, which is all the serialising a connection needs: no strand.
        auto [ec, socket] = co_await acceptor.async_accept(loop, kAsTuple);
        if (!ec) {
            const ServerOptions& options = impl_->context->options;
            // Only this loop adds to the count, so it cannot pass the limit between the test and the add.
            if (impl_->open->load(std::memory_order_relaxed) >= options.max_connections) {
                // Counted before the close, so that whoever sees the close also sees the count.
                if (options.refused_connections)
                    options.refused_connections->fetch_add(1, std::memory_order_relaxed);
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
            impl_->open->fetch_add(1, std::memory_order_relaxed);
            std::atomic<std::int64_t>* open = options.open_connections;
            if (open) open->fetch_add(1, std::memory_order_relaxed);
            // The signal lives with the completion handler, which outlasts the connection's coroutine.
            auto stop = std::make_unique<asio::cancellation_signal>();
            asio::cancellation_signal& signal = *stop;
            asio::co_spawn(loop, serve_connection(std::move(socket), impl_->context, signal),
                           asio::bind_cancellation_slot(signal.slot(),
                                                        [open, count = impl_->open,
                                                         stop = std::move(stop)](std::exception_ptr failure) {
                                                            count->fetch_sub(1, std::memory_order_relaxed);
                                                            if (open)
                                                                open->fetch_sub(1, std::memory_order_relaxed);
                                                            report_connection_end(std::move(failure));
                                                        }));
            continue;
        }
        if (listener_failed(ec)) co_return error::IoFailure::from_error_code(ec);
        log::get(log::kServer).debug("Accept failed, retrying: {}", ec.message());
        asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryPause);
        co_await pause.async_wait(kAsTuple);
    }
}

}  // namespace quellbox::http
