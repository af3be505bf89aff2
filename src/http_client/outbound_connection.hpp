#pragma once
// OutboundConnection: one HTTP/1.1 connection of the outbound client to an origin (the upstream or a
// local model server) or to a proxy on the way to it, plain or TLS, with its read buffer. It is used by one
// call at a time; between calls it waits in its loop's ConnectionPool, where a pending wait notices a close
// by the other side (or stray bytes), and costs no system call when the connection is taken again.
//
// A watchdog timer bounds each call: when the call's deadline passes, the connection is marked timed
// out and its pending operation is cancelled. Everything runs on the executor of the connection's loop.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "http_client/name_resolver.hpp"
#include "http_client/proxy_settings.hpp"
#include "http_client/read_buffer.hpp"
#include "http_client/url.hpp"
#include "runtime/task.hpp"

namespace quellbox::http {

class ConnectionPool;

struct IoResult {
    boost::system::error_code ec;
    std::size_t bytes = 0;
};

// Why a connection could not be made: its causes, outermost first.
struct ConnectFailure {
    std::vector<std::string> causes;
    bool timeout = false;
};

// The text of an I/O failure: an OS error as "message (os error N)", the end of the connection as
// "connection closed before the message completed", anything else as its category's message.
std::string io_error_text(const boost::system::error_code& ec);

// What establishing a connection needs besides the URL.
struct ConnectContext {
    std::shared_ptr<NameResolver> resolver;
    // Built on first use of https; null when it could not be built (tls_error says why). It verifies
    // the peer, and every connection's TLS stream takes that setting from it.
    boost::asio::ssl::context* tls = nullptr;
    std::string tls_error;
    const ProxyEndpoint* proxy = nullptr;
    std::chrono::steady_clock::time_point deadline;  // the connect time-out, or the call's if earlier
    std::chrono::seconds keepalive_interval{15};
};

class OutboundConnection : public std::enable_shared_from_this<OutboundConnection> {
  public:
    using Clock = std::chrono::steady_clock;

    using Tally = std::shared_ptr<std::atomic<std::size_t>>;

    // Bytes read and not yet parsed are counted in the tally.
    OutboundConnection(runtime::Executor executor, std::string key, Tally tally);
    OutboundConnection(const OutboundConnection&) = delete;
    OutboundConnection& operator=(const OutboundConnection&) = delete;

    // A new connection to the URL's origin, ready for a request: resolved, connected, tunnelled
    // through the proxy (https through a proxy), TLS negotiated and verified.
    static runtime::Task<std::expected<std::shared_ptr<OutboundConnection>, ConnectFailure>> establish(
        runtime::Executor executor, std::string key, Tally tally, const Url& url,
        const ConnectContext& context);

    const std::string& key() const { return key_; }
    ReadBuffer& buffer() { return buffer_; }
    // Where a call writes its request head; its capacity stays for the next call, unless the answer
    // streams quietly.
    std::string& request_head() { return request_head_; }

    // Starts a call that must be done by the deadline.
    void begin_call(Clock::time_point deadline);
    // Ends the call: the watchdog is stopped.
    void end_call();
    bool timed_out() const { return timed_out_; }

    // Reads what is there (at least one byte) into the buffer.
    runtime::Task<IoResult> read_some();
    // Before a read that may wait long: a quiet connection (small reads, little buffered) gives back
    // its buffer's room and the request's head, and says so; the caller then awaits wait_readable
    // before read_some, so that a stream that waits long between events holds no buffer meanwhile.
    // Over TLS it is never quiet, as the TLS layer may hold bytes that the socket's readiness would not
    // show.
    bool settle_quietly();
    // Until the socket has bytes to read (or fails). Not a coroutine of its own: a quiet stream's wait
    // holds one frame less.
    runtime::Task<std::tuple<boost::system::error_code>> wait_readable();
    runtime::Task<IoResult> write(std::span<const boost::asio::const_buffer> buffers);

    // While pooled: watch for the other side closing or sending anything; then tell the pool.
    void watch_idle(std::weak_ptr<ConnectionPool> pool);
    // Taken from the pool: stops watching. False when the connection was seen to be unusable.
    bool stop_watching();
    Clock::time_point idle_since() const { return idle_since_; }

  private:
    runtime::Task<std::optional<ConnectFailure>> connect(const Url& url, const ConnectContext& context);
    runtime::Task<std::optional<ConnectFailure>> open_tunnel(const Url& url, const ProxyEndpoint& proxy);
    runtime::Task<std::optional<ConnectFailure>> negotiate_tls(const Url& url,
                                                               boost::asio::ssl::context& tls);

    std::string key_;
    boost::asio::ip::tcp::socket socket_;
    // Held apart: a TLS stream is a few hundred bytes that plain connections need not carry.
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
    ReadBuffer buffer_;
    std::string request_head_;
    boost::asio::steady_timer watchdog_;
    std::uint64_t generation_ = 0;  // one more for every call and every idle period
    bool timed_out_ = false;
    bool unusable_ = false;  // seen closed or sent stray bytes while idle
    char idle_byte_ = 0;     // where the idle watch reads to
    Clock::time_point idle_since_;
};

}  // namespace quellbox::http
