#include "http_client/tcp_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/host_port.hpp"
#include "http_client/name_resolver.hpp"

namespace quellbox::http {

using runtime::Task;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Kind = TcpProbeOutcome::Kind;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The host looked up, then its addresses tried in order until one accepts a connection.
Task<TcpProbeOutcome> resolve_and_connect(std::shared_ptr<NameResolver> resolver, std::string host,
                                          std::uint16_t port) {
    NameResolver::Result addresses = co_await resolver->resolve(std::move(host));
    if (!addresses) co_return TcpProbeOutcome{Kind::Unreachable, std::move(addresses.error())};
    std::vector<tcp::endpoint> endpoints;
    for (const auto& address : *addresses) endpoints.emplace_back(address, port);
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
    if (connect_error) co_return TcpProbeOutcome{Kind::Unreachable, connect_error.message()};
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return TcpProbeOutcome{Kind::Reachable, {}};
}

}  // namespace

Task<TcpProbeOutcome> probe_tcp(std::string target, std::chrono::milliseconds deadline,
                                std::shared_ptr<NameResolver> resolver) {
    static const auto shared_resolver = std::make_shared<NameResolver>(nullptr);
    if (!resolver) resolver = shared_resolver;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);

    // A target that cannot be parsed is answered at once, whatever the deadline, so it is parsed
    // before the race.
    const std::optional<HostPort> split = split_host_port(target);
    if (!split || !split->port) co_return TcpProbeOutcome{Kind::Unreachable, "invalid socket address"};
    const std::optional<std::uint16_t> port = parse_port(*split->port);
    if (!port) co_return TcpProbeOutcome{Kind::Unreachable, "invalid port value"};
    std::string host(split->host);

    // The deadline cancels a wait for a lookup at once, even while the lookup hangs, as it cancels a
    // connect.
    auto outcome = co_await (resolve_and_connect(std::move(resolver), std::move(host), *port) ||
                             timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return TcpProbeOutcome{Kind::TimedOut, {}};
}

}  // namespace quellbox::http
