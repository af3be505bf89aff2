#include "http_client/outbound_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <tuple>
#include <utility>

#include "error/io_failure.hpp"
#include "http_client/connection_pool.hpp"
#include "http_client/response_parser.hpp"
#include "runtime/recycled_allocator.hpp"

namespace quellbox::http {

using runtime::Executor;
using runtime::recycled_awaitable_tuple;
using runtime::Task;

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The longest proxy answer to CONNECT that is read.
constexpr std::size_t kTunnelHeadLimit = 16 * 1024;
// What a quiet stream may keep buffered while it waits without holding a whole read buffer: the end
// of a chunk, the start of the next event.
constexpr std::size_t kQuietLeftover = 64;

}  // namespace

std::string io_error_text(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return "connection closed before the message completed";
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return error::IoFailure::from_errno(ec.value()).message;
    }
    return ec.message();
}

OutboundConnection::OutboundConnection(Executor executor, std::string key, Tally tally)
    : key_(std::move(key)), socket_(executor), buffer_(std::move(tally)), watchdog_(executor) {}

Task<std::expected<std::shared_ptr<OutboundConnection>, ConnectFailure>> OutboundConnection::establish(
    Executor executor, std::string key, Tally tally, const Url& url, const ConnectContext& context) {
    auto connection = std::make_shared<OutboundConnection>(executor, std::move(key), std::move(tally));
    asio::steady_timer timer(executor, context.deadline);
    auto outcome =
        co_await (connection->connect(url, context) || timer.async_wait(recycled_awaitable_tuple()));
    if (outcome.index() == 1) {
        ConnectFailure failure;
        failure.timeout = true;
        failure.causes.push_back("connection to " + url.authority() + " timed out");
        co_return std::unexpected(std::move(failure));
    }
    if (auto failure = std::get<0>(std::move(outcome))) co_return std::unexpected(std::move(*failure));
    co_return connection;
}

Task<std::optional<ConnectFailure>> OutboundConnection::connect(const Url& url,
                                                                const ConnectContext& context) {
    const ProxyEndpoint* proxy = context.proxy;
    if (proxy && !proxy->unusable.empty()) co_return ConnectFailure{{"proxy " + proxy->unusable}};
    const std::string& host = proxy ? proxy->host : url.host;
    const std::uint16_t port = proxy ? proxy->port : url.port;

    auto addresses = co_await context.resolver->resolve(host);
    if (!addresses) co_return ConnectFailure{{"dns error for " + host, std::move(addresses.error())}};

    boost::system::error_code failed;
    for (const asio::ip::address& address : *addresses) {
        if (socket_.is_open()) socket_.close();
        auto [ec] = co_await socket_.async_connect(tcp::endpoint(address, port), recycled_awaitable_tuple());
        failed = ec;
        if (!ec || ec == asio::error::operation_aborted) break;
    }
    if (failed) co_return ConnectFailure{{"tcp connect error", io_error_text(failed)}};

    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    const int seconds = static_cast<int>(context.keepalive_interval.count());
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);

    if (proxy && url.tls) {
        if (auto failure = co_await open_tunnel(url, *proxy)) co_return failure;
    }
    if (url.tls) {
        if (!context.tls) co_return ConnectFailure{{"TLS is not available", context.tls_error}};
        if (auto failure = co_await negotiate_tls(url, *context.tls)) co_return failure;
    }
    co_return std::nullopt;
}

Task<std::optional<ConnectFailure>> OutboundConnection::open_tunnel(const Url& url,
                                                                    const ProxyEndpoint& proxy) {
    const std::string authority = url.authority();
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
    request += "\r\n";
    auto [write_ec, written] =
        co_await asio::async_write(socket_, asio::buffer(request), recycled_awaitable_tuple());
    if (write_ec) co_return ConnectFailure{{"proxy tunnel error", io_error_text(write_ec)}};

    // The proxy's answer: only its head, as nothing else may come before the tunnel is used (an
    // answer to CONNECT that opens the tunnel has no body, whatever its fields say).
    ResponseParser answer;
    answer.header_limit(kTunnelHeadLimit);
    answer.skip(true);
    std::string status_line;  // for the message when the proxy refuses
    for (;;) {
        if (!buffer_.empty()) {
            const std::string_view buffered = buffer_.data();
            status_line = buffered.substr(0, buffered.find("\r\n"));
            if (auto ec = parse_buffered(answer, buffer_)) {
                const bool too_large = ec == boost::beast::http::error::header_limit;
                co_return ConnectFailure{
                    {"proxy tunnel error", too_large ? "answer head too large" : ec.message()}};
            }
            if (answer.is_header_done()) break;
        }
        auto [ec, received] = co_await read_some();
        if (ec) co_return ConnectFailure{{"proxy tunnel error", io_error_text(ec)}};
    }
    if (answer.status() < 200 || answer.status() > 299) {
        co_return ConnectFailure{{"proxy tunnel error", "the proxy refused CONNECT: " + status_line}};
    }
    // The origin speaks first only once TLS is up: bytes before that come from the proxy (or whoever sits
    // on the plain hop to it) and would be read as the origin's answer.
    if (!buffer_.empty()) {
        co_return ConnectFailure{{"proxy tunnel error", "the proxy sent bytes after its answer to CONNECT"}};
    }
    co_return std::nullopt;
}

Task<std::optional<ConnectFailure>> OutboundConnection::negotiate_tls(const Url& url, ssl::context& tls) {
    tls_ = std::make_unique<ssl::stream<tcp::socket&>>(socket_, tls);
    SSL* handle = tls_->native_handle();
    boost::system::error_code not_ip;
    asio::ip::make_address(url.host, not_ip);
    // The peer is verified against the name or address set here; a handshake without it would accept
    // any certificate the trust store vouches for.
    const bool identity_set =
        not_ip ? SSL_set_tlsext_host_name(handle, url.host.c_str()) == 1 &&
                     SSL_set1_host(handle, url.host.c_str()) == 1
               : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str()) == 1;
    if (!identity_set) {
        co_return ConnectFailure{
            {"TLS handshake with " + url.authority() + " failed", "cannot verify a peer named " + url.host}};
    }
    auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, recycled_awaitable_tuple());
    if (!ec) co_return std::nullopt;
    ConnectFailure failure{{"TLS handshake with " + url.authority() + " failed", io_error_text(ec)}};
    if (long verify = SSL_get_verify_result(handle); verify != X509_V_OK) {
        failure.causes.push_back(std::string("certificate verify failed: ") +
                                 X509_verify_cert_error_string(verify));
    }
    co_return failure;
}

void OutboundConnection::begin_call(Clock::time_point deadline) {
    const std::uint64_t generation = ++generation_;
    timed_out_ = false;
    watchdog_.expires_at(deadline);
    watchdog_.async_wait(
        runtime::bind_recycled([weak = weak_from_this(), generation](boost::system::error_code ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self || self->generation_ != generation) return;
            self->timed_out_ = true;
            boost::system::error_code ignored;
            self->socket_.cancel(ignored);
        }));
}

void OutboundConnection::end_call() {
    ++generation_;
    watchdog_.cancel();
}

Task<IoResult> OutboundConnection::read_some() {
    auto [space, size] = buffer_.prepare();
    auto target = asio::buffer(space, size);
    // Awaited in two statements: g++ 12 mishandles awaits inside a conditional expression.
    IoResult result;
    if (tls_) {
        std::tie(result.ec, result.bytes) =
            co_await tls_->async_read_some(target, recycled_awaitable_tuple());
    } else {
        std::tie(result.ec, result.bytes) =
            co_await socket_.async_read_some(target, recycled_awaitable_tuple());
    }
    buffer_.commit(result.bytes, size);
    co_return result;
}

bool OutboundConnection::settle_quietly() {
    if (tls_ || !buffer_.quiet() || buffer_.size() > kQuietLeftover) return false;
    buffer_.shrink();
    // The request's head was sent: a quiet stream is a long call, its head is not kept for the next.
    std::exchange(request_head_, std::string());
    return true;
}

Task<std::tuple<boost::system::error_code>> OutboundConnection::wait_readable() {
    return socket_.async_wait(asio::socket_base::wait_read, recycled_awaitable_tuple());
}

Task<IoResult> OutboundConnection::write(std::span<const asio::const_buffer> buffers) {
    IoResult result;
    if (tls_) {
        std::tie(result.ec, result.bytes) =
            co_await asio::async_write(*tls_, buffers, recycled_awaitable_tuple());
    } else {
        std::tie(result.ec, result.bytes) =
            co_await asio::async_write(socket_, buffers, recycled_awaitable_tuple());
    }
    co_return result;
}

void OutboundConnection::watch_idle(std::weak_ptr<ConnectionPool> pool) {
    const std::uint64_t generation = ++generation_;
    idle_since_ = Clock::now();
    buffer_.release();
    // Whatever makes the bare socket readable now (an end, a TLS alert, stray bytes) makes the
    // connection unusable. A read, unlike a wait, is queued without a system call when the last read
    // drained the socket (the reactor re-arms a wait with epoll_ctl every time): the watch then costs
    // none per call. It also sees an end that arrived together with the answer's last bytes; stopping
    // it when the connection is taken again costs no system call either. It starts once the loop has
    // sent on the answer at hand.
    asio::post(socket_.get_executor(),
               [weak = weak_from_this(), pool = std::move(pool), generation]() mutable {
                   auto self = weak.lock();
                   if (!self || self->generation_ != generation) return;  // taken again meanwhile
                   self->socket_.async_read_some(asio::buffer(&self->idle_byte_, 1),
                                                 [weak = std::move(weak), pool = std::move(pool), generation](
                                                     boost::system::error_code ec, std::size_t) {
                                                     if (ec == asio::error::operation_aborted) return;
                                                     auto self = weak.lock();
                                                     if (!self || self->generation_ != generation) return;
                                                     self->unusable_ = true;
                                                     if (auto owner = pool.lock()) owner->discard(self.get());
                                                 });
               });
}

bool OutboundConnection::stop_watching() {
    ++generation_;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    return !unusable_ && socket_.is_open();
}

}  // namespace quellbox::http
