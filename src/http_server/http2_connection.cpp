#include "http_server/http2_connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <unordered_map>

#include "http_server/handler_call.hpp"
#include "http_server/http2_session.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace quellbox::http {

using runtime::cancellation_requested;
using runtime::Executor;
using runtime::Task;

using runtime::exception_text;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16 * 1024;

// How long a connection that ends with a GOAWAY keeps reading what the client still sends, so that
// closing with unread input (which makes the kernel answer with a reset) does not destroy the GOAWAY.
constexpr std::chrono::seconds kLingerTimeout{5};

// A stream's task ended: a stop because its stream or connection went away is the normal way out.
void report_stream_end(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return;
    } catch (...) {
    }
    log::get(log::kServer).error("Stream task failed: {}", exception_text(std::move(failure)));
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
  public:
    Http2Connection(tcp::socket socket, std::shared_ptr<const ConnectionContext> context)
        : socket_(std::move(socket)),
          context_(std::move(context)),
          session_(Http2Limits{options().max_concurrent_streams, options().max_header_bytes,
                               options().max_body_bytes}),
          wake_(socket_.get_executor()),
          watchdog_(socket_.get_executor()) {}

    Task<void> run(std::string received);

  private:
    // What the connection knows of one request's task.
    struct StreamTask {
        explicit StreamTask(const Executor& executor) : drained(executor), gone(executor) {}
        asio::steady_timer drained;  // woken when the stream's queued bytes were taken
        asio::steady_timer gone;     // woken when the stream closes
        bool closed = false;         // the stream is gone
    };

    Task<void> read_loop(std::string received);
    Task<void> write_loop();
    Task<void> watch();
    Task<void> linger();
    void dispatch();
    void start_task(std::int32_t id, Request request);
    Task<void> serve_stream(std::int32_t id, StreamTask* task, Request request);
    Task<void> relay(std::int32_t id, BodySource& source, StreamTask& task);
    static void close(StreamTask& task) {
        task.closed = true;
        task.gone.cancel();
        task.drained.cancel();
    }
    void wake_writer() {
        if (writer_waiting_) wake_.cancel();
    }
    void watch_write(Clock::time_point deadline) {
        write_deadline_ = deadline;
        watch_until(deadline);
    }
    // Something falls due at `deadline`: the watchdog wakes by then.
    void watch_until(Clock::time_point deadline) {
        if (deadline < watchdog_wakes_) watchdog_.cancel();
    }
    const ServerOptions& options() const { return context_->options; }

    tcp::socket socket_;
    std::shared_ptr<const ConnectionContext> context_;
    Http2Session session_;
    std::unordered_map<std::int32_t, std::unique_ptr<StreamTask>> tasks_;
    std::array<char, kReadSize> read_buffer_;
    asio::steady_timer wake_;
    bool writer_waiting_ = false;
    asio::steady_timer watchdog_;
    Clock::time_point watchdog_wakes_ = Clock::time_point::max();
    Clock::time_point write_deadline_ = Clock::time_point::max();
    Clock::time_point last_read_ = Clock::now();
    bool idle_closing_ = false;
    bool finished_ = false;  // the session had its say, its last frame (a GOAWAY) included
};

Task<void> Http2Connection::run(std::string received) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    co_await (read_loop(std::move(received)) || write_loop() || watch());
    // Every task still running learns here that the connection is gone: the loops that dispatch
    // requests are over, so no task starts after this.
    for (auto& [id, task] : tasks_) close(*task);
    if (finished_) {
        asio::steady_timer limit(socket_.get_executor(), kLingerTimeout);
        co_await (linger() || limit.async_wait(kAsTuple));
    }
    socket_.close(ignored);
}

Task<void> Http2Connection::linger() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    for (;;) {
        auto [ec, size] = co_await socket_.async_read_some(asio::buffer(read_buffer_), kAsTuple);
        if (ec) co_return;
    }
}

Task<void> Http2Connection::read_loop(std::string received) {
    session_.receive(received);
    received = std::string();
    dispatch();
    wake_writer();
    while (session_.wants_read()) {
        auto [ec, size] = co_await socket_.async_read_some(asio::buffer(read_buffer_), kAsTuple);
        if (ec) co_return;
        last_read_ = Clock::now();
        session_.receive(std::string_view(read_buffer_.data(), size));
        if (session_.uploading()) watch_until(last_read_ + options().body_timeout);
        dispatch();
        wake_writer();
    }
    // A GOAWAY is on its way out: the writer ends the connection once it is sent.
    asio::steady_timer never(socket_.get_executor(), Clock::time_point::max());
    co_await never.async_wait(kAsTuple);
}

Task<void> Http2Connection::write_loop() {
    std::string out;
    for (;;) {
        out.clear();
        session_.take_output(out);
        dispatch();
        if (out.empty()) {
            if (session_.done()) {
                finished_ = true;
                co_return;
            }
            writer_waiting_ = true;
            wake_.expires_at(Clock::time_point::max());
            co_await wake_.async_wait(kAsTuple);
            writer_waiting_ = false;
            if (co_await cancellation_requested()) co_return;
            continue;
        }
        watch_write(Clock::now() + options().write_timeout);
        auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out), kAsTuple);
        write_deadline_ = Clock::time_point::max();
        if (ec) co_return;
        // Keep a large buffer only while large answers flow.
        if (out.capacity() > 4 * kReadSize) out = std::string();
    }
}

Task<void> Http2Connection::watch() {
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= write_deadline_) {
            // The client reads nothing: the pending write fails, and the connection ends with it.
            boost::system::error_code ignored;
            socket_.close(ignored);
            co_return;
        }
        if (tasks_.empty() && !idle_closing_ && now >= last_read_ + options().header_timeout) {
            idle_closing_ = true;
            session_.terminate(Http2Error::NoError);
            wake_writer();
        }
        // A stream whose request stopped arriving, or whose answer the client's window holds back,
        // would keep its memory and its upstream call for as long as the client likes.
        const Clock::time_point stalled_at =
            session_.reset_stalled(now, options().body_timeout, options().write_timeout);
        if (session_.wants_write()) wake_writer();
        const Clock::time_point idle_at = tasks_.empty() && !idle_closing_
                                              ? last_read_ + options().header_timeout
                                              : Clock::time_point::max();
        watchdog_wakes_ = std::min({idle_at, write_deadline_, stalled_at, now + options().header_timeout});
        watchdog_.expires_at(watchdog_wakes_);
        co_await watchdog_.async_wait(kAsTuple);
        if (co_await cancellation_requested()) co_return;
    }
}

void Http2Connection::dispatch() {
    for (Http2Event& event : session_.take_events()) {
        switch (event.kind) {
            case Http2Event::Kind::Request:
                // Streams reset by the client free their slot at once, while their tasks may still
                // be waiting on upstream calls: the tasks, not the streams, are what is bounded.
                if (tasks_.size() >= options().max_concurrent_streams) {
                    session_.reset(event.stream, Http2Error::RefusedStream);
                    break;
                }
                start_task(event.stream, std::move(event.request));
                break;
            case Http2Event::Kind::Closed:
                // A handler still at work finishes, and its answer is dropped (as when an HTTP/1.1
                // client leaves); a relayed body stops at once.
                if (const auto it = tasks_.find(event.stream); it != tasks_.end()) close(*it->second);
                break;
            case Http2Event::Kind::Drained:
                if (const auto it = tasks_.find(event.stream); it != tasks_.end())
                    it->second->drained.cancel();
                break;
        }
    }
}

void Http2Connection::start_task(std::int32_t id, Request request) {
    StreamTask* task =
        tasks_.emplace(id, std::make_unique<StreamTask>(socket_.get_executor())).first->second.get();
    // The task is forgotten once its coroutine is over; the connection lives as long as its tasks.
    asio::co_spawn(socket_.get_executor(), serve_stream(id, task, std::move(request)),
                   [self = shared_from_this(), id](std::exception_ptr failure) {
                       self->tasks_.erase(id);
                       // An idle connection is timed from its last task's end as well.
                       self->last_read_ = std::max(self->last_read_, Clock::now());
                       report_stream_end(failure);
                   });
}

Task<void> Http2Connection::serve_stream(std::int32_t id, StreamTask* task, Request request) {
    const bool head_only = request.method == "HEAD";
    HandlerOutcome handled = co_await call_handler(context_->handler, std::move(request));
    Response& response = handled.response;
    if (task->closed) co_return;
    if (!response.stream) {
        session_.respond(id, std::move(response), head_only);
        watch_until(Clock::now() + options().write_timeout);
        wake_writer();
        co_return;
    }
    std::unique_ptr<BodySource> source = std::move(response.stream);
    if (!session_.start_stream(id, response, head_only)) co_return;
    wake_writer();
    if (head_only) co_return;
    using namespace asio::experimental::awaitable_operators;
    // Nothing waited since the check after the handler, and a close from now on wakes this wait.
    task->gone.expires_at(Clock::time_point::max());
    co_await (relay(id, *source, *task) || task->gone.async_wait(kAsTuple));
}

Task<void> Http2Connection::relay(std::int32_t id, BodySource& source, StreamTask& task) {
    for (;;) {
        BodyPiece piece = co_await source.next();
        if (task.closed) co_return;
        if (piece.kind == BodyPiece::Kind::End) {
            session_.finish(id);
            wake_writer();
            co_return;
        }
        if (piece.kind == BodyPiece::Kind::Failed) {
            session_.reset(id, Http2Error::InternalError);
            wake_writer();
            co_return;
        }
        if (piece.data.empty()) continue;
        session_.push(id, std::move(piece.data));
        watch_until(Clock::now() + options().write_timeout);
        wake_writer();
        while (!session_.drained(id)) {
            task.drained.expires_at(Clock::time_point::max());
            co_await task.drained.async_wait(kAsTuple);
            if (task.closed) co_return;
        }
    }
}

}  // namespace

Task<void> serve_http2(tcp::socket socket, std::shared_ptr<const ConnectionContext> context,
                       std::string received) {
    auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(context));
    co_await connection->run(std::move(received));
}

}  // namespace quellbox::http
