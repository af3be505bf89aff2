#include "http/tcp_probe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace quellbox::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Resolution = std::expected<std::vector<ResolvedAddress>, std::string>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::atomic<std::size_t> pending_count{0};

// The probe's side of a resolution: woken early when the result comes before the deadline.
struct Waiter {
    explicit Waiter(const Executor& executor) : wake(executor) {}
    asio::steady_timer wake;
    std::optional<Resolution> result;
};

// What the resolving thread shares with the probe. Once the probe stops waiting it drops the waiter,
// and from then on the thread leaves the probe's loop alone: that loop may be gone by the time a hung
// resolver returns.
struct Handoff {
    std::mutex mutex;
    Executor executor;
    std::shared_ptr<Waiter> waiter;
};

void resolve_on_thread(std::shared_ptr<Handoff> handoff, NameResolver resolve, std::string host,
                       std::string port) {
    Resolution result = resolve(host, port);
    --pending_count;
    std::lock_guard lock(handoff->mutex);
    if (!handoff->waiter) return;
    asio::post(handoff->executor, [waiter = std::move(handoff->waiter), result = std::move(result)]() mutable {
        waiter->result = std::move(result);
        waiter->wake.cancel();
    });
}

// The resolution, or nothing when `until` passed first.
Task<std::optional<Resolution>> resolve_until(std::string host, std::string port, NameResolver resolve,
                                              Clock::time_point until) {
    const Executor executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    waiter->wake.expires_at(until);
    if (pending_count.fetch_add(1) >= kMaxPendingResolutions) {
        // The resolver does not keep up (it hangs): waiting in line behind it could not end in time.
        --pending_count;
        co_await waiter->wake.async_wait(kTuple);
        co_return std::nullopt;
    }
    auto handoff = std::make_shared<Handoff>();
    handoff->executor = executor;
    handoff->waiter = waiter;
    try {
        std::thread(resolve_on_thread, handoff, std::move(resolve), std::move(host), std::move(port)).detach();
    } catch (const std::system_error& e) {
        --pending_count;
        co_return Resolution(std::unexpected(std::string(e.what())));
    }
    co_await waiter->wake.async_wait(kTuple);
    {
        std::lock_guard lock(handoff->mutex);
        handoff->waiter.reset();
    }
    co_return std::move(waiter->result);
}

Task<TcpProbeOutcome> connect_any(const std::vector<ResolvedAddress>& addresses) {
    std::vector<tcp::endpoint> endpoints;
    for (const ResolvedAddress& address : addresses) {
        boost::system::error_code invalid;
        const auto ip = asio::ip::make_address(address.ip, invalid);
        if (!invalid) endpoints.emplace_back(ip, address.port);
    }
    if (endpoints.empty()) {
        co_return TcpProbeOutcome{TcpProbeOutcome::Kind::Unreachable, "could not resolve to any address"};
    }
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
    if (connect_error) co_return TcpProbeOutcome{TcpProbeOutcome::Kind::Unreachable, connect_error.message()};
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return TcpProbeOutcome{TcpProbeOutcome::Kind::Reachable, {}};
}

}  // namespace

std::expected<std::vector<ResolvedAddress>, std::string> resolve_with_system(const std::string& host,
                                                                            const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (status != 0) {
        return std::unexpected(std::string(status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status)));
    }
    std::vector<ResolvedAddress> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            addresses.push_back({text, ntohs(v4->sin_port)});
        } else if (entry->ai_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            addresses.push_back({text, ntohs(v6->sin6_port)});
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

Task<TcpProbeOutcome> probe_tcp(std::string target, std::chrono::milliseconds deadline, NameResolver resolve) {
    const Clock::time_point until = Clock::now() + deadline;
    // host:port, split at the last colon; a bracketed IPv6 host loses its brackets.
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos) {
        co_return TcpProbeOutcome{TcpProbeOutcome::Kind::Unreachable, "invalid socket address"};
    }
    std::string host = target.substr(0, colon);
    std::string port = target.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    std::optional<Resolution> resolution =
        co_await resolve_until(std::move(host), std::move(port), std::move(resolve), until);
    if (!resolution) co_return TcpProbeOutcome{TcpProbeOutcome::Kind::TimedOut, {}};
    if (!*resolution) co_return TcpProbeOutcome{TcpProbeOutcome::Kind::Unreachable, std::move(resolution->error())};

    // Connecting, unlike resolving, gives way at once when the deadline cancels it.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    auto outcome = co_await (connect_any(**resolution) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return TcpProbeOutcome{TcpProbeOutcome::Kind::TimedOut, {}};
}

std::size_t pending_resolutions() { return pending_count.load(); }

void spawn_detached(Executor executor, Task<void> task) {
    asio::co_spawn(std::move(executor), std::move(task), asio::detached);
}

}  // namespace quellbox::http
