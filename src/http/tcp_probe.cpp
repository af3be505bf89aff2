#include "http/tcp_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellbox::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Task<TcpProbeOutcome> resolve_and_connect(std::string target) {
    // host:port, split at the last colon; a bracketed IPv6 host loses its brackets.
    std::size_t colon = target.rfind(':');
    if (colon == std::string::npos) co_return TcpProbeOutcome{TcpProbeOutcome::Kind::Unreachable, "invalid socket address"};
    std::string host = target.substr(0, colon);
    std::string port = target.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
    if (resolve_error) co_return TcpProbeOutcome{TcpProbeOutcome::Kind::Unreachable, resolve_error.message()};
    if (endpoints.empty()) {
        co_return TcpProbeOutcome{TcpProbeOutcome::Kind::Unreachable, "could not resolve to any address"};
    }

    tcp::socket socket(executor);
    auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
    if (connect_error) co_return TcpProbeOutcome{TcpProbeOutcome::Kind::Unreachable, connect_error.message()};
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return TcpProbeOutcome{TcpProbeOutcome::Kind::Reachable, {}};
}

}  // namespace

Task<TcpProbeOutcome> probe_tcp(std::string target, std::chrono::milliseconds deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto outcome = co_await (resolve_and_connect(std::move(target)) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return TcpProbeOutcome{TcpProbeOutcome::Kind::TimedOut, {}};
}

void spawn_detached(Executor executor, Task<void> task) {
    asio::co_spawn(std::move(executor), std::move(task), asio::detached);
}

}  // namespace quellbox::http
