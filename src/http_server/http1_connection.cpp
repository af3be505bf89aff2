#include "http_server/http1_connection.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <string_view>
#include <utility>

#include "http/reason_phrase.hpp"
#include "http_server/handler_call.hpp"
#include "http_server/http1_request_parser.hpp"
#include "http_server/http2_connection.hpp"
#include "http_server/protocol_detection.hpp"
#include "runtime/recycled_allocator.hpp"
#include "runtime/task.hpp"

namespace quellbox::http {

using runtime::recycled_awaitable_tuple;
using runtime::Task;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

constexpr std::size_t kReadSize = 16 * 1024;

// How long a closing connection keeps reading what the client still sends, so that closing with
// unread input (which makes the kernel answer with a reset) does not destroy the answer in flight.
constexpr std::chrono::seconds kLingerTimeout{5};

enum class ReadOutcome {
    Complete,
    BodyTooLarge,
    Malformed,
    HeaderTooLarge,
    Gone,  // closed, reset, timed out or cut off mid-request
};

// What happens to the connection once an answer is written.
enum class Ending {
    KeepAlive,
    Close,  // orderly: the client sees the end of the stream after the whole answer
    Abort,  // the answer broke off or the client is gone; nothing more is written
};

struct Exchange {
    int version;
    bool keep_alive;
    bool head_only;  // a HEAD request: the answer's head only
};

// A request read and answered by the handler; the answer is still to be written.
struct HandledRequest {
    HandlerOutcome outcome;
    Exchange exchange;
};

ReadOutcome classify_read_failure(const beast::error_code& ec) {
    if (ec == beast_http::error::header_limit) return ReadOutcome::HeaderTooLarge;
    if (ec == beast_http::error::body_limit) return ReadOutcome::BodyTooLarge;
    if (ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category() &&
        ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message) {
        return ReadOutcome::Malformed;
    }
    return ReadOutcome::Gone;
}

// Interim, 204 and 304 answers have no body and carry no framing for one.
bool without_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

void append_number(std::string& out, std::size_t value) {
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end);
}

// Time limits are kept by a watchdog beside the connection rather than by a timer per socket
// operation: arming is then a store of a time point, and the watchdog's timer is only touched when
// a deadline comes closer than the one it sleeps towards. The watchdog and the watch for a client
// that leaves mid-stream are plain completion handlers holding the connection, not coroutines of
// their own: a connection that waits on a slow stream then holds one coroutine chain and no more.
class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
  public:
    Http1Connection(tcp::socket socket, std::shared_ptr<const ConnectionContext> context,
                    asio::cancellation_signal& stop)
        : socket_(std::move(socket)),
          watchdog_(socket_.get_executor()),
          context_(std::move(context)),
          stop_(stop) {}

    // Serves the connection, which `self` holds until then.
    Task<void> run(std::shared_ptr<Http1Connection> self);

  private:
    // Reads until the first bytes tell HTTP/1.x from the HTTP/2 client preface; std::nullopt when
    // the client leaves first.
    Task<std::optional<WireProtocol>> read_until_protocol_known();
    // The frame of serve waits for as long as an answer streams: it holds the answer, while the
    // request's parser lives in the frame of handle_next_request, which is gone by then.
    Task<void> serve();
    // Reads the next request and has the handler answer it; std::nullopt when the connection ended
    // instead (the client left, or a request it could not be served was refused).
    Task<std::optional<HandledRequest>> handle_next_request();
    // (Re)starts the watchdog's timer towards the nearest deadline.
    void watch();
    void on_watchdog();
    // The socket operations from now on must be done within `timeout`.
    void arm(std::chrono::seconds timeout);
    // The handler or the body source is at work: no time limit of this connection's own.
    void disarm() { waiting_on_client_ = false; }
    void stop_watching() {
        running_ = false;
        watchdog_.cancel();
    }

    Task<ReadOutcome> read_request(Http1RequestParser& parser);
    Task<beast::error_code> read_into(Http1RequestParser& parser, bool whole_message);
    Task<Ending> write_plain(const Response& response, const Exchange& exchange);
    Task<Ending> write_streamed(Response& response, Exchange exchange);
    // While a stream is relayed nothing else reads the socket, so a client that left would go
    // unnoticed until the next write: this watch notices it and cancels what the connection waits
    // for, so that the source is dropped at once.
    void watch_hangup();
    void on_client_readable(const boost::system::error_code& ec, std::size_t peeked);
    void append_head(const Response& response, const Exchange& exchange);
    template <class Buffers>
    Task<bool> write(const Buffers& buffers);
    Task<void> close_lingering();
    void abort();

    const ServerOptions& options() const { return context_->options; }

    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::string head_;  // the answer's head, its capacity kept from one plain answer to the next
    asio::steady_timer watchdog_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool waiting_on_client_ = false;
    bool running_ = true;    // the watchdog keeps watching
    bool relaying_ = false;  // a stream is relayed: the hang-up watch is on
    bool client_gone_ = false;
    char peeked_byte_ = 0;  // where the hang-up watch peeks to
    std::shared_ptr<const ConnectionContext> context_;
    // Cancels what the connection's coroutine waits for.
    asio::cancellation_signal& stop_;
};

Task<void> Http1Connection::run(std::shared_ptr<Http1Connection> self) {
    // A stop cancels the pending wait; it must not turn the connection's next await into an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    // However serving ends, a throw included, the watchdog and the hang-up watch stop holding the
    // connection, and its socket is released; the connection itself is held until then.
    struct Release {
        std::shared_ptr<Http1Connection> connection;
        ~Release() {
            connection->stop_watching();
            beast::error_code ignored;
            connection->socket_.close(ignored);
        }
    } release{std::move(self)};
    arm(options().header_timeout);
    watch();
    const std::optional<WireProtocol> protocol = co_await read_until_protocol_known();
    if (protocol == WireProtocol::Http1) co_await serve();
    stop_watching();
    if (protocol != WireProtocol::Http2) co_return;
    // The HTTP/2 connection keeps its own time; this one lends it the socket and the bytes read.
    std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_ = beast::flat_buffer();
    co_await serve_http2(std::move(socket_), context_, std::move(received));
}

Task<std::optional<WireProtocol>> Http1Connection::read_until_protocol_known() {
    // Mostly one read: an HTTP/2 client sends the whole preface at once.
    for (;;) {
        auto [ec, received] =
            co_await socket_.async_read_some(buffer_.prepare(kReadSize), recycled_awaitable_tuple());
        if (ec) {
            abort();
            co_return std::nullopt;
        }
        buffer_.commit(received);
        const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (const std::optional<WireProtocol> detected = detect_protocol(bytes)) co_return detected;
    }
}

void Http1Connection::arm(std::chrono::seconds timeout) {
    deadline_ = Clock::now() + timeout;
    waiting_on_client_ = true;
    if (deadline_ < watchdog_.expiry()) watchdog_.cancel();
}

void Http1Connection::watch() {
    watchdog_.expires_at(waiting_on_client_ ? deadline_ : Clock::now() + options().header_timeout);
    watchdog_.async_wait(runtime::bind_recycled(
        [self = shared_from_this()](const boost::system::error_code&) { self->on_watchdog(); }));
}

void Http1Connection::on_watchdog() {
    if (!running_) return;
    if (waiting_on_client_ && Clock::now() >= deadline_) {
        // The pending socket operation fails, and the connection ends the usual way.
        beast::error_code ignored;
        socket_.close(ignored);
        return;
    }
    watch();
}

Task<void> Http1Connection::serve() {
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    for (;;) {
        std::optional<HandledRequest> handled = co_await handle_next_request();
        if (!handled) co_return;
        Response& response = handled->outcome.response;
        // Two statements: g++ 12 mishandles awaits inside a conditional expression.
        Ending ending;
        if (response.stream) {
            ending = co_await write_streamed(response, handled->exchange);
        } else {
            ending = co_await write_plain(response, handled->exchange);
        }
        switch (ending) {
            case Ending::KeepAlive:
                continue;
            case Ending::Close:
                co_await close_lingering();
                co_return;
            case Ending::Abort:
                abort();
                co_return;
        }
    }
}

Task<std::optional<HandledRequest>> Http1Connection::handle_next_request() {
    Http1RequestParser parser(options().max_header_bytes, options().max_body_bytes);
    const ReadOutcome outcome = co_await read_request(parser);
    switch (outcome) {
        case ReadOutcome::Complete:
        case ReadOutcome::BodyTooLarge:
            break;
        case ReadOutcome::Malformed:
        case ReadOutcome::HeaderTooLarge:
            if (co_await write(
                    asio::buffer(outcome == ReadOutcome::Malformed ? kBadRequest : kHeaderTooLarge))) {
                co_await close_lingering();
            } else {
                abort();
            }
            co_return std::nullopt;
        case ReadOutcome::Gone:
            abort();
            co_return std::nullopt;
    }

    Request& request = parser.request();
    const bool too_large = outcome == ReadOutcome::BodyTooLarge;
    if (too_large) {
        request.body = std::string();
        request.body_too_large = true;
    }
    Exchange exchange{parser.version(), !too_large && parser.keep_alive(), request.method == "HEAD"};

    // The handler may wait on upstream calls for as long as they take; those calls bound themselves.
    disarm();
    HandlerOutcome answered = co_await call_handler(context_->handler, std::move(request));
    // What the failed handler read or left behind is unknown: nothing more is served here.
    if (answered.failed) exchange.keep_alive = false;
    co_return HandledRequest{std::move(answered), exchange};
}

Task<ReadOutcome> Http1Connection::read_request(Http1RequestParser& parser) {
    arm(options().header_timeout);
    if (const auto ec = co_await read_into(parser, false)) co_return classify_read_failure(ec);
    if (parser.is_done()) co_return ReadOutcome::Complete;

    if (parser.expects_continue() && parser.version() >= 11 && !co_await write(asio::buffer(kContinue))) {
        co_return ReadOutcome::Gone;
    }
    arm(options().body_timeout);
    parser.eager(true);
    if (const auto ec = co_await read_into(parser, true)) co_return classify_read_failure(ec);
    co_return ReadOutcome::Complete;
}

Task<beast::error_code> Http1Connection::read_into(Http1RequestParser& parser, bool whole_message) {
    for (;;) {
        if (buffer_.size() > 0) {
            beast::error_code ec;
            const std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec != beast_http::error::need_more) {
                if (ec || (whole_message ? parser.is_done() : parser.is_header_done())) co_return ec;
                if (used > 0) continue;
            }
        }
        if (buffer_.size() >= parser.max_held_bytes()) co_return beast_http::error::buffer_overflow;
        auto [ec, received] =
            co_await socket_.async_read_some(buffer_.prepare(kReadSize), recycled_awaitable_tuple());
        if (ec == asio::error::eof) {
            co_return parser.got_some() ? beast_http::error::partial_message
                                        : beast_http::error::end_of_stream;
        }
        if (ec) co_return ec;
        buffer_.commit(received);
    }
}

void Http1Connection::append_head(const Response& response, const Exchange& exchange) {
    head_.clear();
    head_ += "HTTP/1.1 ";
    append_number(head_, response.status);
    head_ += ' ';
    head_ += reason_phrase(response.status);
    head_ += kCrlf;
    for (const Header& field : response.headers.fields()) {
        head_ += field.name;
        head_ += ": ";
        head_ += field.value;
        head_ += kCrlf;
    }
    if (exchange.version >= 11 && !exchange.keep_alive) {
        head_ += "connection: close\r\n";
    } else if (exchange.version < 11 && exchange.keep_alive) {
        head_ += "connection: keep-alive\r\n";
    }
}

Task<Ending> Http1Connection::write_plain(const Response& response, const Exchange& exchange) {
    append_head(response, exchange);
    const bool bodiless = without_body(response.status);
    if (!bodiless) {
        head_ += "content-length: ";
        append_number(head_, response.body.size());
        head_ += kCrlf;
    }
    head_ += kCrlf;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), exchange.head_only || bodiless
                                                                             ? asio::const_buffer()
                                                                             : asio::buffer(response.body)};
    if (!co_await write(buffers)) co_return Ending::Abort;
    co_return exchange.keep_alive ? Ending::KeepAlive : Ending::Close;
}

Task<Ending> Http1Connection::write_streamed(Response& response, Exchange exchange) {
    std::unique_ptr<BodySource> source = std::move(response.stream);
    const bool bodiless = without_body(response.status);
    // An HTTP/1.0 client knows no chunks: the body then ends where the connection does.
    const bool chunked = exchange.version >= 11 && !bodiless;
    if (!chunked && !bodiless) exchange.keep_alive = false;

    append_head(response, exchange);
    if (chunked) head_ += "transfer-encoding: chunked\r\n";
    head_ += kCrlf;
    if (!co_await write(asio::buffer(head_))) co_return Ending::Abort;
    if (exchange.head_only || bodiless) co_return exchange.keep_alive ? Ending::KeepAlive : Ending::Close;

    // A stream may stay open for long: hold no read buffer meanwhile, only what a client pipelined, and
    // neither the head's fields nor the head, which are written (moved out: an empty list assigned over
    // them would keep their storage).
    buffer_.shrink_to_fit();
    std::exchange(response.headers, Headers());
    std::exchange(head_, std::string());
    relaying_ = true;
    watch_hangup();
    // The source's pieces, each written before the next is asked for, until its end (ended) or until
    // it fails or the client is gone. In this frame rather than one of its own: it waits as long as
    // the stream lasts.
    bool ended = false;
    // The client may have left while the last piece was written, or while this one was on its way:
    // nothing more is wanted then.
    while (!client_gone_) {
        disarm();
        BodyPiece piece = co_await source->next();
        if (client_gone_ || piece.kind == BodyPiece::Kind::Failed) break;
        if (piece.kind == BodyPiece::Kind::End) {
            ended = true;
            break;
        }
        // An empty chunk would read as the end of the body.
        if (piece.data.empty()) continue;
        bool written;
        if (chunked) {
            std::array<char, 24> size_line;
            char* end = std::to_chars(size_line.data(), size_line.data() + size_line.size() - 2,
                                      piece.data.size(), 16)
                            .ptr;
            *end++ = '\r';
            *end++ = '\n';
            const std::array<asio::const_buffer, 3> chunk{
                asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data())),
                asio::buffer(piece.data), asio::buffer(kCrlf)};
            written = co_await write(chunk);
        } else {
            written = co_await write(asio::buffer(piece.data));
        }
        if (!written) break;
    }
    relaying_ = false;
    beast::error_code ignored;
    socket_.cancel(ignored);  // ends the hang-up watch
    source.reset();
    if (!ended) co_return Ending::Abort;
    if (chunked && !co_await write(asio::buffer(kLastChunk))) co_return Ending::Abort;
    co_return exchange.keep_alive ? Ending::KeepAlive : Ending::Close;
}

void Http1Connection::watch_hangup() {
    // A peek, which leaves what it sees to the next request's read, rather than a wait: a read is
    // queued without a system call when the request's read drained the socket (the reactor re-arms a
    // wait with epoll_ctl every time).
    socket_.async_receive(
        asio::buffer(&peeked_byte_, 1), tcp::socket::message_peek,
        runtime::bind_recycled(
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t peeked) {
                self->on_client_readable(ec, peeked);
            }));
}

void Http1Connection::on_client_readable(const boost::system::error_code& ec, std::size_t peeked) {
    // Cancelled: the relay ended (or the socket was closed, which ends the relay's next write).
    if (!relaying_ || ec == asio::error::operation_aborted) return;
    // The client sent more (a pipelined request): it is still there, and the socket cannot be watched
    // without reading. Its leaving is then noticed at the next write.
    if (!ec && peeked > 0) return;
    client_gone_ = true;
    stop_.emit(asio::cancellation_type::terminal);
}

template <class Buffers>
Task<bool> Http1Connection::write(const Buffers& buffers) {
    arm(options().write_timeout);
    auto [ec, written] = co_await asio::async_write(socket_, buffers, recycled_awaitable_tuple());
    co_return !ec;
}

Task<void> Http1Connection::close_lingering() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(kLingerTimeout);
    for (;;) {
        buffer_.clear();
        auto [ec, received] =
            co_await socket_.async_read_some(buffer_.prepare(kReadSize), recycled_awaitable_tuple());
        if (ec) break;
    }
    socket_.close(ignored);
}

void Http1Connection::abort() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const ConnectionContext> context,
                            asio::cancellation_signal& stop) {
    // Not a coroutine itself: the connection's own coroutine holds it, and no frame waits on that one.
    auto connection = std::make_shared<Http1Connection>(std::move(socket), std::move(context), stop);
    Http1Connection& served = *connection;
    return served.run(std::move(connection));
}

}  // namespace quellbox::http
