// OutboundClient over Beast's HTTP/1.1 parser and the loop's own Asio sockets. A call runs in the
// caller's coroutine: it takes a pooled connection of its loop (or makes one), writes the request head
// and body with one gathering write, and reads the answer's head. The body is then read only when the
// reader asks for it, so a slow reader leaves the socket unread and the upstream is held back by TCP
// itself. A connection goes back to the pool once its answer has been read to the end and nothing
// about it forbids reuse; a transfer given up early closes its connection.
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <utility>

#include "http_client/client.hpp"
#include "http_client/connection_pool.hpp"
#include "http_client/loop_local_client.hpp"
#include "http_client/outbound_connection.hpp"
#include "http_client/response_parser.hpp"
#include "runtime/recycled_allocator.hpp"
#include "types/ascii_case.hpp"

namespace quellbox::http {

using runtime::Executor;
using runtime::Task;

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;
using ChunkResult = std::expected<std::optional<std::string>, error::HttpFailure>;
using PostResult = std::expected<std::unique_ptr<ResponseStream>, error::HttpFailure>;

// The longest time-out honoured: far beyond any real call, and far from the clock's overflow.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    return Clock::now() + std::clamp(timeout, std::chrono::milliseconds(0), kLongestTimeout);
}

// What every client of one create() shares, whatever loop it serves.
struct SharedSettings {
    ClientSettings settings;
    ProxySettings proxies;
    std::shared_ptr<NameResolver> resolver;

    // The TLS context, made on first use: loading the trust store costs time and memory that a
    // proxy without https upstreams need not spend.
    ssl::context* tls() {
        std::call_once(tls_once_, [this] {
            try {
                tls_context_.emplace(ssl::context::tls_client);
                tls_context_->set_default_verify_paths();  // honours SSL_CERT_FILE and SSL_CERT_DIR
                tls_context_->set_verify_mode(ssl::verify_peer);
                if (SSL_CTX_set_min_proto_version(tls_context_->native_handle(), TLS1_2_VERSION) != 1) {
                    tls_context_.reset();
                    tls_error_ = "TLS 1.2 cannot be required";
                    return;
                }
                // Idle connections hand their record buffers back.
                SSL_CTX_set_mode(tls_context_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
            } catch (const boost::system::system_error& failure) {
                tls_context_.reset();
                tls_error_ = failure.code().message();
            }
        });
        return tls_context_ ? &*tls_context_ : nullptr;
    }
    const std::string& tls_error() const { return tls_error_; }

  private:
    std::once_flag tls_once_;
    std::optional<ssl::context> tls_context_;
    std::string tls_error_;
};

// Where a URL's calls go, worked out once per URL: calls to the same upstream repeat it.
struct Target {
    std::string url_text;
    std::string shown_url;  // in failures: without the URL's user part
    Url url;
    const ProxyEndpoint* proxy = nullptr;
    std::string key;  // of the pool: origin, and the proxy when there is one
    std::string host_header;
};

error::HttpFailure failure_for(const std::string& url, std::string message) {
    error::HttpFailure failure;
    failure.message = std::move(message);
    failure.url = url;
    return failure;
}

error::HttpFailure sending_failure(const std::string& url) {
    return failure_for(url, "error sending request for url (" + url + ")");
}

error::HttpFailure cancelled_failure(const std::string& url) {
    return failure_for(url, "request cancelled for url (" + url + ")");
}

// How a failed read or write of a call ended.
struct FailedIo {
    bool cancelled = false;  // the caller's wait was cancelled before the deadline
    bool timeout = false;
    std::string cause;  // unless cancelled
};

FailedIo classify(const boost::system::error_code& ec, const OutboundConnection& connection) {
    const bool timed_out = connection.timed_out();
    if (ec == asio::error::operation_aborted && !timed_out) return FailedIo{.cancelled = true};
    return FailedIo{.timeout = timed_out, .cause = timed_out ? "operation timed out" : io_error_text(ec)};
}

// One per answer, and as many at once as calls in flight: their blocks are recycled.
class BeastResponseStream final : public ResponseStream, public runtime::RecycledObject<BeastResponseStream> {
  public:
    BeastResponseStream(std::shared_ptr<OutboundConnection> connection, std::shared_ptr<ConnectionPool> pool,
                        ResponseParser parser, std::shared_ptr<const Target> target,
                        std::size_t max_whole_body)
        : connection_(std::move(connection)),
          pool_(std::move(pool)),
          parser_(std::move(parser)),
          target_(std::move(target)),
          max_whole_body_(max_whole_body),
          headers_(parser_.take_headers()) {
        // An answer complete after its head (no body) is finished at once.
        if (parser_.is_done()) finish();
    }

    ~BeastResponseStream() override {
        // An unfinished transfer's connection is closed with it, not pooled.
        if (connection_) connection_->end_call();
    }

    unsigned status() const override { return parser_.status(); }
    const Headers& headers() const override { return headers_; }
    // Moved out: an empty list assigned over them would keep their storage.
    void forget_headers() override { std::exchange(headers_, Headers()); }

    // Not a coroutine of its own: a stream that waits long for its next piece holds one frame less.
    Task<ChunkResult> next_chunk() override { return read_body(false); }

    Task<std::expected<std::string, error::HttpFailure>> read_all() override {
        auto body = co_await read_body(true);
        if (!body) co_return std::unexpected(std::move(body.error()));
        co_return std::move(**body);
    }

  private:
    // Where reading the body stands after a step.
    enum class Progress {
        Reading,    // more bytes are wanted
        Ended,      // what the sink holds is the answer: a piece, all the rest, or nothing at the end
        Failed,     // failure_ says why
        Cancelled,  // the reader's wait was cancelled; the transfer stays readable
    };

    // The body bytes that one read brings (not whole), or all the rest of them (whole). A read chunk by
    // chunk gives std::nullopt at the body's end. The steps between reads are plain functions: a stream
    // waits long in this frame, which then holds little beside the sink.
    Task<ChunkResult> read_body(bool whole) {
        if (failure_) co_return std::unexpected(*failure_);
        std::string sink;
        Progress progress = start_body(whole, sink);
        while (progress == Progress::Reading) {
            progress = take_buffered(whole, sink);
            if (progress != Progress::Reading) break;
            // A whole body is wanted at once; a streamed one may wait long for its next piece. A
            // cancellation that came while no wait was pending (the last wait had completed, its
            // resumption still queued) is looked for before each wait, which would throw it, or with
            // throwing turned off miss it; the transfer stays readable, as after a cancelled wait.
            if (cancelled(co_await asio::this_coro::cancellation_state)) {
                progress = Progress::Cancelled;
                break;
            }
            IoResult read;
            if (!whole && connection_->settle_quietly()) {
                std::tie(read.ec) = co_await connection_->wait_readable();
                if (cancelled(co_await asio::this_coro::cancellation_state)) {
                    progress = Progress::Cancelled;
                    break;
                }
            }
            if (!read.ec) read = co_await connection_->read_some();
            progress = after_read(read.ec);
        }
        if (progress == Progress::Failed) co_return std::unexpected(*failure_);
        if (progress == Progress::Cancelled) co_return std::unexpected(cancelled_failure(target_->shown_url));
        if (!whole && sink.empty()) co_return std::nullopt;
        co_return sink;
    }

    static bool cancelled(const asio::cancellation_state& state) {
        return state.cancelled() != asio::cancellation_type::none;
    }

    Progress start_body(bool whole, std::string& sink) {
        if (auto length = parser_.content_length(); whole && length) {
            // A declared length is the other side's word, not yet bytes: checked before memory is set aside.
            if (*length > max_whole_body_) return failed(too_large());
            sink.reserve(static_cast<std::size_t>(*length));
        }
        parser_.body_to(&sink);
        return Progress::Reading;
    }

    // Parses what is buffered into the sink.
    Progress take_buffered(bool whole, const std::string& sink) {
        if (!connection_) return Progress::Ended;
        ReadBuffer& buffer = connection_->buffer();
        if (!buffer.empty()) {
            if (auto ec = parse_buffered(parser_, buffer)) return failed(ec.message());
            if (whole && sink.size() > max_whole_body_) return failed(too_large());
            if (parser_.is_done()) {
                finish();
                return Progress::Ended;
            }
        }
        if (!whole && !sink.empty()) return Progress::Ended;
        if (connection_->timed_out()) return failed("operation timed out", true);
        return Progress::Reading;
    }

    Progress after_read(const boost::system::error_code& ec) {
        if (ec == asio::error::eof) {
            boost::beast::error_code eof_ec;
            parser_.put_eof(eof_ec);
            if (eof_ec) return failed(io_error_text(ec));
            // The end of the connection was the end of the body: nothing to pool.
            connection_->end_call();
            connection_.reset();
            return Progress::Ended;
        }
        if (!ec) return Progress::Reading;
        FailedIo failed_io = classify(ec, *connection_);
        if (failed_io.cancelled) return Progress::Cancelled;
        return failed(std::move(failed_io.cause), failed_io.timeout);
    }

    // The transfer fails for good: its connection is closed, and every later read fails the same way.
    Progress failed(std::string cause, bool timeout = false) {
        error::HttpFailure failure = failure_for(target_->shown_url, "error reading a body from connection");
        failure.causes.push_back(std::move(cause));
        failure.body = true;
        failure.timeout = timeout;
        failure_ = std::make_unique<error::HttpFailure>(std::move(failure));
        connection_->end_call();
        connection_.reset();
        return Progress::Failed;
    }

    std::string too_large() const { return "body larger than " + std::to_string(max_whole_body_) + " bytes"; }

    void finish() {
        connection_->end_call();
        if (parser_.keep_alive() && connection_->buffer().empty()) pool_->give_back(std::move(connection_));
        connection_.reset();
    }

    std::shared_ptr<OutboundConnection> connection_;
    std::shared_ptr<ConnectionPool> pool_;
    ResponseParser parser_;                 // held in the stream: one allocation per answer less
    std::shared_ptr<const Target> target_;  // names the URL in failures
    std::size_t max_whole_body_;
    Headers headers_;
    std::unique_ptr<error::HttpFailure> failure_;  // apart: most answers never fail
};

// The request head: request line, Host, Accept, the given headers and Content-Length, in that order.
// A given Host, Accept or Content-Length replaces the client's own. Written over head, whose capacity
// stays from one call to the next.
void write_request_head(const OutboundRequest& request, const Target& target, std::string& head) {
    const Url& url = target.url;
    const ProxyEndpoint* proxy = target.proxy;
    bool own_host = true, own_accept = true, own_length = true;
    std::size_t size = 96 + 2 * target.host_header.size() + url.target.size();
    for (const Header& field : request.headers.fields()) {
        own_host = own_host && !types::iequals(field.name, "host");
        own_accept = own_accept && !types::iequals(field.name, "accept");
        own_length = own_length && !types::iequals(field.name, "content-length");
        size += field.name.size() + field.value.size() + 4;
    }
    head.clear();
    head.reserve(size);
    const bool absolute_form = proxy && !url.tls;
    head += "POST ";
    if (absolute_form) {
        head += "http://";
        head += target.host_header;
    }
    head += url.target;
    head += " HTTP/1.1\r\n";
    if (own_host) {
        head += "Host: ";
        head += target.host_header;
        head += "\r\n";
    }
    if (own_accept) head += "Accept: */*\r\n";
    for (const Header& field : request.headers.fields()) {
        head += field.name;
        head += ": ";
        head += field.value;
        head += "\r\n";
    }
    if (own_length) {
        head += "Content-Length: ";
        head += std::to_string(request.body.size());
        head += "\r\n";
    }
    if (absolute_form && !proxy->authorization.empty()) {
        head += "Proxy-Authorization: " + proxy->authorization + "\r\n";
    }
    head += "\r\n";
}

// Reads the answer's head, past any interim (1xx) answers; the body stays in the connection's buffer.
Task<std::expected<ResponseParser, error::HttpFailure>> read_head(OutboundConnection& connection,
                                                                  const std::string& url) {
    ResponseParser parser;
    for (;;) {
        ReadBuffer& buffer = connection.buffer();
        if (!buffer.empty()) {
            if (auto ec = parse_buffered(parser, buffer)) {
                connection.end_call();
                error::HttpFailure failure = sending_failure(url);
                failure.causes.push_back("invalid HTTP answer");
                failure.causes.push_back(ec.message());
                co_return std::unexpected(std::move(failure));
            }
            if (parser.is_header_done()) {
                if (parser.status() >= 200) co_return std::move(parser);
                parser = ResponseParser();
                continue;
            }
        }
        const IoResult read = co_await connection.read_some();
        if (const auto& ec = read.ec) {
            FailedIo failed = classify(ec, connection);
            connection.end_call();
            if (failed.cancelled) co_return std::unexpected(cancelled_failure(url));
            error::HttpFailure failure = sending_failure(url);
            failure.timeout = failed.timeout;
            failure.causes.push_back(std::move(failed.cause));
            co_return std::unexpected(std::move(failure));
        }
    }
}

class BeastClient final : public OutboundClient {
  public:
    BeastClient(std::shared_ptr<SharedSettings> shared, Executor executor)
        : shared_(std::move(shared)),
          pool_(std::make_shared<ConnectionPool>(executor, shared_->settings.idle_connection_timeout)) {}

    Task<PostResult> post(OutboundRequest request) override;
    std::size_t buffered_bytes() const override { return buffered_->load(std::memory_order_relaxed); }
    std::size_t idle_connections() const override { return pool_->idle_connections(); }

  private:
    // The call itself; post() turns a cancellation that this raises into the call's failure.
    Task<PostResult> call(const OutboundRequest& request);
    // A connection with the request written to it: a pooled one, or a new one when none is left or
    // the pooled one turned out closed before anything was sent.
    Task<std::expected<std::shared_ptr<OutboundConnection>, error::HttpFailure>> send(
        const Target& target, Clock::time_point deadline, const OutboundRequest& request);
    Task<std::expected<std::shared_ptr<OutboundConnection>, error::HttpFailure>> connect(
        const Target& target, Clock::time_point deadline);
    // The target of a URL, from the few remembered or worked out now.
    std::expected<std::shared_ptr<const Target>, std::string> target_of(const std::string& url_text);

    static constexpr std::size_t kRememberedTargets = 8;

    std::shared_ptr<SharedSettings> shared_;
    std::mutex targets_mutex_;
    std::vector<std::shared_ptr<const Target>> targets_;
    std::shared_ptr<ConnectionPool> pool_;
    OutboundConnection::Tally buffered_ = std::make_shared<std::atomic<std::size_t>>(0);
};

std::expected<std::shared_ptr<const Target>, std::string> BeastClient::target_of(
    const std::string& url_text) {
    std::lock_guard lock(targets_mutex_);
    for (const auto& target : targets_) {
        if (target->url_text == url_text) return target;
    }
    auto url = parse_url(url_text);
    if (!url) return std::unexpected(std::move(url.error()));
    auto target = std::make_shared<Target>();
    target->url_text = url_text;
    target->shown_url = redacted_url(url_text);
    target->proxy = shared_->proxies.proxy_for(*url);
    target->key = (url->tls ? "https://" : "http://") + url->authority();
    if (target->proxy)
        target->key += " via " + target->proxy->host + ":" + std::to_string(target->proxy->port);
    target->host_header = url->host_header();
    target->url = std::move(*url);
    if (targets_.size() == kRememberedTargets) targets_.erase(targets_.begin());
    targets_.push_back(target);
    return target;
}

Task<std::expected<std::shared_ptr<OutboundConnection>, error::HttpFailure>> BeastClient::connect(
    const Target& target, Clock::time_point deadline) {
    const Url& url = target.url;
    ConnectContext context;
    context.resolver = shared_->resolver;
    context.proxy = target.proxy;
    context.deadline = std::min(deadline, deadline_after(shared_->settings.connect_timeout));
    context.keepalive_interval = shared_->settings.tcp_keepalive_interval;
    if (url.tls) {
        context.tls = shared_->tls();
        context.tls_error = shared_->tls_error();
    }
    auto connection =
        co_await OutboundConnection::establish(pool_->executor(), target.key, buffered_, url, context);
    if (connection) co_return std::move(*connection);
    error::HttpFailure failure = sending_failure(target.shown_url);
    failure.connect = true;
    failure.timeout = connection.error().timeout;
    failure.causes = std::move(connection.error().causes);
    co_return std::unexpected(std::move(failure));
}

Task<std::expected<std::shared_ptr<OutboundConnection>, error::HttpFailure>> BeastClient::send(
    const Target& target, Clock::time_point deadline, const OutboundRequest& request) {
    const std::string& shown_url = target.shown_url;
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<OutboundConnection> connection = pool_->take(target.key);
        const bool reused = connection != nullptr;
        if (!connection) {
            auto made = co_await connect(target, deadline);
            if (!made) co_return std::unexpected(std::move(made.error()));
            connection = std::move(*made);
        }
        connection->begin_call(deadline);
        std::string& head = connection->request_head();
        write_request_head(request, target, head);
        const std::array<asio::const_buffer, 2> wire{asio::buffer(head), asio::buffer(request.body)};
        auto written = co_await connection->write(wire);
        if (!written.ec) co_return connection;
        connection->end_call();
        FailedIo failed = classify(written.ec, *connection);
        // A pooled connection that the upstream closed just as it was taken: nothing of the request
        // went out, so it may go once more, on a new connection.
        if (reused && written.bytes == 0 && attempt == 0 && !failed.cancelled && !failed.timeout) continue;
        if (failed.cancelled) co_return std::unexpected(cancelled_failure(shown_url));
        error::HttpFailure failure = sending_failure(shown_url);
        failure.timeout = failed.timeout;
        failure.body = !failure.timeout;
        failure.causes.push_back(std::move(failed.cause));
        co_return std::unexpected(std::move(failure));
    }
}

Task<PostResult> BeastClient::post(OutboundRequest request) {
    // A cancellation that lands between two of the call's waits (say after the write completed, before
    // the answer's head is awaited) reaches the next wait as an exception; it ends the call with the
    // same failure as one that cancels a pending wait.
    try {
        co_return co_await call(request);
    } catch (const boost::system::system_error& failure) {
        if (failure.code() != asio::error::operation_aborted) throw;
    }
    co_return std::unexpected(cancelled_failure(redacted_url(request.url)));
}

Task<PostResult> BeastClient::call(const OutboundRequest& request) {
    auto target = target_of(request.url);
    if (!target) {
        error::HttpFailure failure = sending_failure(redacted_url(request.url));
        failure.causes.push_back("builder error");
        failure.causes.push_back(std::move(target.error()));
        co_return std::unexpected(std::move(failure));
    }
    const Clock::time_point deadline = deadline_after(shared_->settings.total_timeout);
    auto connection = co_await send(**target, deadline, request);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto parser = co_await read_head(**connection, (*target)->shown_url);
    if (!parser) co_return std::unexpected(std::move(parser.error()));
    parser->eager(true);
    co_return std::make_unique<BeastResponseStream>(std::move(*connection), pool_, std::move(*parser),
                                                    std::move(*target), shared_->settings.max_body_bytes);
}
}  // namespace

std::chrono::milliseconds ClientSettings::timeout_from_seconds(std::uint64_t seconds) {
    const auto longest =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kLongestTimeout).count());
    return std::chrono::seconds(std::min(seconds, longest));
}

std::expected<std::shared_ptr<OutboundClient>, std::string> OutboundClient::create(Executor executor,
                                                                                   ClientSettings settings) {
    return create(std::vector<Executor>{executor}, std::move(settings));
}

std::expected<std::shared_ptr<OutboundClient>, std::string> OutboundClient::create(
    const std::vector<Executor>& loops, ClientSettings settings) {
    if (loops.empty()) return std::unexpected(std::string("no event loop to run the client on"));
    auto shared = std::make_shared<SharedSettings>();
    shared->resolver = std::make_shared<NameResolver>(settings.name_lookup);
    shared->settings = std::move(settings);
    shared->proxies = ProxySettings::from_environment();
    if (loops.size() == 1) return std::make_shared<BeastClient>(shared, loops.front());
    std::vector<std::shared_ptr<OutboundClient>> clients;
    for (const Executor& loop : loops) clients.push_back(std::make_shared<BeastClient>(shared, loop));
    return make_loop_local_client(loops, std::move(clients));
}

}  // namespace quellbox::http
