#pragma once
// What the HTTP server's tests share: handlers that record, echo or stream a script, gates that
// let a streamed piece go, and a fixture running a server on a loopback port.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "http_server/server.hpp"
#include "runtime/runtime.hpp"
#include "support/test_client.hpp"

namespace quellbox::http {

using runtime::Task;

using runtime::Runtime;

namespace asio = boost::asio;
using testing::ClientRequest;
using testing::HeaderList;
using testing::TestClient;

constexpr std::size_t kBodyLimit = 2'097'152;

// The requests a handler has seen, shared between the server's threads and the test.
class Recorder {
  public:
    void add(const Request& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    std::vector<Request> all() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

// A one-shot signal from the test's thread to a coroutine on the server.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        if (timer_) asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
    }

    Task<void> wait() {
        const auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<asio::steady_timer> timer;
        {
            std::lock_guard lock(mutex_);
            if (open_) co_return;
            // The cancel that open() posts runs on this coroutine's strand, so not before the wait below.
            timer_ = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
            timer = timer_;
        }
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }

  private:
    std::mutex mutex_;
    bool open_ = false;
    std::shared_ptr<asio::steady_timer> timer_;
};

// One step of a scripted body: wait for the gate (when there is one), then give the piece.
struct Step {
    std::shared_ptr<Gate> gate;
    BodyPiece piece;
};

// Plays its steps; once they are used up it produces bytes without end. Reports its destruction.
class ScriptedSource final : public BodySource {
  public:
    ScriptedSource(std::vector<Step> steps, std::shared_ptr<std::promise<void>> destroyed)
        : steps_(std::move(steps)), destroyed_(std::move(destroyed)) {}
    ~ScriptedSource() override {
        if (destroyed_) destroyed_->set_value();
    }

    Task<BodyPiece> next() override {
        if (next_step_ == steps_.size()) co_return BodyPiece::bytes("more ");
        Step& step = steps_[next_step_++];
        if (step.gate) co_await step.gate->wait();
        co_return step.piece;
    }

  private:
    std::vector<Step> steps_;
    std::size_t next_step_ = 0;
    std::shared_ptr<std::promise<void>> destroyed_;
};

inline Response text(unsigned status, std::string body) {
    return Response{status, {{"content-type", "text/plain"}}, std::move(body), nullptr};
}

// Records the request; answers 413 to a flagged body, else 200 with the request's body.
inline Handler echo_handler(std::shared_ptr<Recorder> recorder) {
    return [recorder](Request request) -> Task<Response> {
        recorder->add(request);
        co_return request.body_too_large ? text(413, "too large") : text(200, std::move(request.body));
    };
}

// Streams the script for "/stream"; answers everything else like echo_handler.
inline Handler streaming_handler(std::vector<Step> script,
                                 std::shared_ptr<std::promise<void>> destroyed = nullptr) {
    auto echo = echo_handler(std::make_shared<Recorder>());
    return [script, destroyed, echo](Request request) -> Task<Response> {
        if (request.target != "/stream") co_return co_await echo(std::move(request));
        co_return Response{200,
                           {{"content-type", "text/event-stream"}},
                           {},
                           std::make_unique<ScriptedSource>(script, destroyed)};
    };
}

class ServerTest : public ::testing::Test {
  protected:
    void start(Handler handler, ServerOptions options = {}) {
        auto bound =
            HttpServer::bind(runtime_.executors(), {"127.0.0.1", 0, false}, std::move(handler), options);
        ASSERT_TRUE(bound) << bound.error().message;
        server_ = std::move(*bound);
        port_ = server_->local_address().port;
        asio::co_spawn(runtime_.executor(), server_->serve(), asio::detached);
        worker_ = std::thread([this] { runtime_.run(); });
    }

    void TearDown() override {
        runtime_.stop();
        if (worker_.joinable()) worker_.join();
        server_.reset();
    }

    TestClient connect() {
        TestClient client(port_);
        EXPECT_TRUE(client.connected());
        return client;
    }

    // Serves a stream of "first " and then "second" once the gate opens; the client reads the first
    // piece and leaves. `destroyed` is set when the server drops the source.
    void leave_after_first_piece(std::shared_ptr<Gate> gate, std::shared_ptr<std::promise<void>> destroyed) {
        start(streaming_handler(
            {{nullptr, BodyPiece::bytes("first ")}, {std::move(gate), BodyPiece::bytes("second")}},
            std::move(destroyed)));
        TestClient client = connect();
        ASSERT_TRUE(client.send(ClientRequest{.target = "/stream"}));
        ASSERT_TRUE(client.read_head());
        EXPECT_EQ(client.read_body(6), "first ");
        client.close();
    }

    // A fresh connection still gets its answer.
    void expect_still_serving() {
        TestClient client = connect();
        const auto response = client.exchange({.target = "/again"});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
    }

    Runtime runtime_{2};
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::thread worker_;
};

}  // namespace quellbox::http
