// The HTTP server spoken to over HTTP/2 with prior knowledge, on the same listener as HTTP/1.1.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "http_server/server_fixture.hpp"
#include "support/h2_client.hpp"

namespace quellbox::http {

using runtime::Task;

namespace {

using testing::H2Client;
using testing::H2ClientOptions;

constexpr std::uint32_t kInternalError = 0x2;
constexpr std::uint32_t kCancel = 0x8;
constexpr std::uint32_t kEnhanceYourCalm = 0xb;

class Http2ServerTest : public ServerTest {
  protected:
    // A fresh connection of each protocol still gets its answer.
    void expect_still_serving_both() {
        expect_still_serving();
        H2Client client(port_);
        const auto& response = client.wait(client.submit({.target = "/again"}));
        EXPECT_EQ(response.status, 200);
    }
};

TEST_F(Http2ServerTest, RequestReachesTheSameHandlerAndAnswerHeadersAreLowerCase) {
    auto recorder = std::make_shared<Recorder>();
    start([recorder](Request request) -> Task<Response> {
        recorder->add(request);
        Response response = text(201, request.body);
        response.headers.add("X-Request-Id", "abc");
        response.headers.add("Connection", "keep-alive");  // means nothing on HTTP/2 and is left out
        co_return response;
    });
    H2Client client(port_);

    const auto& response = client.wait(client.submit(
        {.method = "POST",
         .target = "/v1/chat/completions?trace=1",
         .headers = {{"Content-Type", "application/json"}, {"X-Repeat", "a"}, {"x-repeat", "b"}},
         .body = R"({"model":"m"})"}));

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(
        response.headers,
        (HeaderList{{"content-type", "text/plain"}, {"x-request-id", "abc"}, {"content-length", "13"}}));
    EXPECT_EQ(response.body, R"({"model":"m"})");
    EXPECT_TRUE(response.ended);
    const auto requests = recorder->all();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/chat/completions?trace=1");
    EXPECT_EQ(requests[0].headers.find("host"), "127.0.0.1");
    EXPECT_EQ(requests[0].headers.find("content-type"), "application/json");
    EXPECT_EQ(requests[0].headers.find("x-repeat"), "a");
    EXPECT_EQ(requests[0].body, R"({"model":"m"})");
}

TEST_F(Http2ServerTest, BothProtocolsAreServedOnOneListener) {
    start(echo_handler(std::make_shared<Recorder>()));
    TestClient http1 = connect();
    H2Client http2(port_);

    const auto one = http1.exchange({.method = "POST", .target = "/x", .body = "one"});
    const auto& two = http2.wait(http2.submit({.method = "POST", .target = "/x", .body = "two"}));

    ASSERT_TRUE(one);
    EXPECT_EQ(one->body, "one");
    EXPECT_EQ(two.body, "two");
}

TEST_F(Http2ServerTest, AnswerToHeadHasLengthButNoBody) {
    start([](Request) -> Task<Response> { co_return text(200, "twelve bytes"); });
    H2Client client(port_);

    const auto& head = client.wait(client.submit({.method = "HEAD"}));

    EXPECT_EQ(head.header("content-length"), "12");
    EXPECT_EQ(head.body, "");
    EXPECT_TRUE(head.ended);
}

// Holds every coroutine that arrives until `expected` of them have.
class Barrier {
  public:
    explicit Barrier(std::size_t expected) : expected_(expected) {}

    Task<void> arrive() {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(timer);
            // The cancels run after each waiter's wait began: they are posted to the waiters' strand.
            if (waiting_.size() == expected_) {
                for (const auto& t : waiting_) asio::post(t->get_executor(), [t] { t->cancel(); });
            }
        }
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }

  private:
    std::mutex mutex_;
    std::size_t expected_;
    std::vector<std::shared_ptr<asio::steady_timer>> waiting_;
};

TEST_F(Http2ServerTest, StreamsOfOneConnectionAreServedConcurrently) {
    // Every handler waits until all of them have started: served one after the other, none would end.
    constexpr std::size_t kStreams = 100;
    auto barrier = std::make_shared<Barrier>(kStreams);
    start([barrier](Request request) -> Task<Response> {
        co_await barrier->arrive();
        co_return text(200, request.target);
    });
    H2Client client(port_);

    std::vector<std::int32_t> streams;
    for (std::size_t i = 0; i < kStreams; ++i)
        streams.push_back(client.submit({.target = "/" + std::to_string(i)}));

    for (std::size_t i = 0; i < kStreams; ++i) {
        const auto& response = client.wait(streams[i]);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "/" + std::to_string(i));
    }
}

TEST_F(Http2ServerTest, StreamedPiecesArriveAsTheSourceGivesThemAndEndTheStream) {
    auto gate = std::make_shared<Gate>();
    start(streaming_handler({{nullptr, BodyPiece::bytes("first ")},
                             {nullptr, BodyPiece::bytes("")},
                             {gate, BodyPiece::bytes("second")},
                             {nullptr, BodyPiece::end()}}));
    H2Client client(port_);

    const std::int32_t stream = client.submit({.target = "/stream"});
    const auto& head = client.read_head(stream);
    EXPECT_EQ(head.headers, (HeaderList{{"content-type", "text/event-stream"}}));
    EXPECT_EQ(client.read_body(stream, 6).body, "first ");
    EXPECT_FALSE(client.response(stream).ended);
    gate->open();
    const auto& whole = client.wait(stream);

    EXPECT_EQ(whole.body, "first second");
    EXPECT_TRUE(whole.ended);
    EXPECT_FALSE(whole.reset);
}

TEST_F(Http2ServerTest, FailedSourceResetsItsStreamWithInternalError) {
    start(streaming_handler({{nullptr, BodyPiece::bytes("first ")}, {nullptr, BodyPiece::failed()}}));
    H2Client client(port_);

    const auto& response = client.wait(client.submit({.target = "/stream"}));

    EXPECT_EQ(response.body, "first ");
    EXPECT_FALSE(response.ended);
    EXPECT_EQ(response.reset, kInternalError);
    // Only the stream ends; the connection serves on.
    EXPECT_EQ(client.wait(client.submit({.target = "/after"})).status, 200);
}

TEST_F(Http2ServerTest, ClientResettingItsStreamDestroysTheSourceAndKeepsTheConnection) {
    auto gate = std::make_shared<Gate>();
    auto destroyed = std::make_shared<std::promise<void>>();
    auto destroyed_future = destroyed->get_future();
    // The source waits on a gate that never opens: only the reset can end it.
    start(streaming_handler({{nullptr, BodyPiece::bytes("first ")}, {gate, BodyPiece::bytes("never")}},
                            destroyed));
    H2Client client(port_);

    const std::int32_t stream = client.submit({.target = "/stream"});
    EXPECT_EQ(client.read_body(stream, 6).body, "first ");
    client.reset(stream);

    EXPECT_EQ(destroyed_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(client.wait(client.submit({.target = "/after"})).status, 200);
}

// Gives pieces of 1 KiB without end and counts how many it gave.
class EndlessSource final : public BodySource {
  public:
    explicit EndlessSource(std::shared_ptr<std::atomic<std::size_t>> pulls) : pulls_(std::move(pulls)) {}
    Task<BodyPiece> next() override {
        ++*pulls_;
        co_return BodyPiece::bytes(std::string(1024, 'x'));
    }

  private:
    std::shared_ptr<std::atomic<std::size_t>> pulls_;
};

TEST_F(Http2ServerTest, SlowReaderHoldsBackOnlyItsOwnStreamsSource) {
    auto pulls = std::make_shared<std::atomic<std::size_t>>(0);
    start([pulls](Request request) -> Task<Response> {
        if (request.target != "/endless") co_return text(200, "quick");
        co_return Response{200, {}, {}, std::make_unique<EndlessSource>(pulls)};
    });
    // The client grants 16 KiB per stream and opens no more until it says so.
    H2Client client(port_, {.stream_window = 16 * 1024, .manual_window = true});

    const std::int32_t slow = client.submit({.target = "/endless"});
    EXPECT_EQ(client.read_body(slow, 16 * 1024).body.size(), 16u * 1024);
    // Another stream on the same connection goes through while the first one is stalled.
    const auto& quick = client.wait(client.submit({.target = "/quick"}));
    EXPECT_EQ(quick.body, "quick");
    // The window's worth, plus the piece waiting for it, plus the one being read.
    const std::size_t pulled_while_stalled = pulls->load();
    EXPECT_LE(pulled_while_stalled, 16u + 2);

    client.consume(slow, 16 * 1024);
    EXPECT_EQ(client.read_body(slow, 32 * 1024).body.size(), 32u * 1024);
    EXPECT_GT(pulls->load(), pulled_while_stalled);
}

// A client that keeps its window shut would hold the stream, its answer and its source for ever.
struct StalledAnswerCase {
    std::string name;
    ClientRequest request;
    bool streamed;
};

class Http2StalledAnswerTest : public Http2ServerTest,
                               public ::testing::WithParamInterface<StalledAnswerCase> {};

TEST_P(Http2StalledAnswerTest, StreamIsResetAfterTheWriteTimeoutAndItsSourceDropped) {
    const StalledAnswerCase& c = GetParam();
    auto destroyed = std::make_shared<std::promise<void>>();
    std::future<void> source_gone = destroyed->get_future();
    start(streaming_handler({{nullptr, BodyPiece::bytes("first")}}, destroyed),
          ServerOptions{.write_timeout = std::chrono::seconds(1)});
    // SETTINGS_INITIAL_WINDOW_SIZE 0, and no WINDOW_UPDATE ever.
    H2Client client(port_, {.stream_window = 0, .manual_window = true});

    const auto& stalled = client.wait(client.submit(c.request));

    EXPECT_EQ(stalled.status, 200);
    EXPECT_TRUE(stalled.body.empty());
    EXPECT_EQ(stalled.reset, kCancel);
    if (c.streamed) {
        EXPECT_EQ(source_gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    // Only the stream ends: an answer without body still comes on the same connection.
    const auto& head = client.wait(client.submit({.method = "HEAD", .target = "/again"}));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.ended);
}

INSTANTIATE_TEST_SUITE_P(Answers, Http2StalledAnswerTest,
                         ::testing::Values(StalledAnswerCase{"streamed", {.target = "/stream"}, true},
                                           StalledAnswerCase{
                                               "whole", {.method = "POST", .body = "hello"}, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Http2ServerTest, UploadThatStallsIsResetAfterTheBodyTimeoutAndTheConnectionGoesOn) {
    auto recorder = std::make_shared<Recorder>();
    start(echo_handler(recorder), ServerOptions{.body_timeout = std::chrono::seconds(1)});
    H2Client client(port_);

    const auto& stalled = client.wait(
        client.submit_unfinished({.method = "POST", .target = "/upload", .body = std::string(100'000, 'u')}));
    const auto& after = client.wait(client.submit({.target = "/again"}));

    EXPECT_EQ(stalled.reset, kCancel);
    EXPECT_EQ(stalled.status, 0u);
    EXPECT_EQ(after.status, 200);
    const auto requests = recorder->all();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/again");
}

// A handler that throws, whichever way: the request is answered 500, the connection is released
// (HTTP/1.1) or its other streams go on (HTTP/2), and other connections are served.
struct ThrowingHandlerCase {
    std::string name;
    Handler handler;  // throws for "/throw"
};

class ThrowingHandlerTest : public Http2ServerTest,
                            public ::testing::WithParamInterface<ThrowingHandlerCase> {};

TEST_P(ThrowingHandlerTest, IsAnswered500WithTheInternalErrorBody) {
    start(GetParam().handler);
    const std::string body = R"({"error":{"code":"INTERNAL_ERROR","message":"Internal server error"}})";

    TestClient client = connect();
    const auto response = client.exchange({.target = "/throw"});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_EQ(response->body, body);
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_TRUE(client.wait_closed());

    H2Client h2(port_);
    const auto& failed = h2.wait(h2.submit({.target = "/throw"}));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, body);
    EXPECT_EQ(h2.wait(h2.submit({.target = "/again"})).status, 200);

    expect_still_serving_both();
}

Task<Response> answer_or_throw(Request request) {
    if (request.target == "/throw") throw std::runtime_error("handler failed");
    co_return text(200, "ok");
}

Task<Response> throw_after_waiting(Request request) {
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    Response response = co_await answer_or_throw(std::move(request));
    co_return response;
}

INSTANTIATE_TEST_SUITE_P(Handlers, ThrowingHandlerTest,
                         ::testing::Values(ThrowingHandlerCase{"in_its_coroutine", answer_or_throw},
                                           ThrowingHandlerCase{"after_waiting", throw_after_waiting},
                                           ThrowingHandlerCase{"before_its_task_exists",
                                                               [](Request request) -> Task<Response> {
                                                                   if (request.target == "/throw")
                                                                       throw std::logic_error("no task");
                                                                   return answer_or_throw(std::move(request));
                                                               }}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Http2ServerTest, BodyAboveTheLimitIsFlaggedAndOtherStreamsGoOn) {
    auto recorder = std::make_shared<Recorder>();
    start(echo_handler(recorder));
    H2Client client(port_);
    constexpr std::size_t kLimit = ServerOptions{}.max_body_bytes;

    const auto& at_limit = client.wait(client.submit({.method = "POST", .body = std::string(kLimit, 'a')}));
    const auto& above = client.wait(client.submit({.method = "POST", .body = std::string(kLimit + 1, 'b')}));
    const auto& after = client.wait(client.submit({.method = "POST", .body = "after"}));

    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(at_limit.body.size(), kLimit);
    EXPECT_EQ(above.status, 413);
    EXPECT_EQ(after.body, "after");
    const auto requests = recorder->all();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[1].body_too_large);
    EXPECT_TRUE(requests[1].body.empty());
}

TEST_F(Http2ServerTest, HeaderListAboveTheLimitIsAnswered431AndTheConnectionEnds) {
    auto recorder = std::make_shared<Recorder>();
    start(echo_handler(recorder));
    H2Client client(port_);
    HeaderList big;
    for (int i = 0; i < 5; ++i) big.emplace_back("x-big-" + std::to_string(i), std::string(15'000, 'h'));

    const auto& response = client.wait(client.submit({.headers = big}));

    EXPECT_EQ(response.status, 431);
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(client.goaway(), 0u);
    EXPECT_TRUE(recorder->all().empty());
    expect_still_serving_both();
}

TEST_F(Http2ServerTest, IdleConnectionIsClosedAfterTheHeaderTimeout) {
    start(echo_handler(std::make_shared<Recorder>()),
          ServerOptions{.header_timeout = std::chrono::seconds(1)});
    H2Client client(port_);

    EXPECT_EQ(client.wait(client.submit({})).status, 200);

    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(client.goaway(), 0u);
}

// Raw frames for the hostile cases.
std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload = {}) {
    return H2Client::frame(type, flags, stream, payload);
}
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6,
                       kWindowUpdate = 0x8, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
// GET / over http for host x: the static table and one literal.
constexpr std::string_view kGetRoot{"\x82\x84\x86\x01\x01x", 6};

std::string repeated(std::size_t times, const std::function<std::string(std::size_t)>& make) {
    std::string bytes;
    for (std::size_t i = 0; i < times; ++i) bytes += make(i);
    return bytes;
}

struct HostileCase {
    std::string name;
    std::string bytes;                    // after the preface and an empty SETTINGS frame
    std::optional<std::uint32_t> goaway;  // the GOAWAY's code, when one must come
};

class Http2HostileInputTest : public Http2ServerTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Http2HostileInputTest, ConnectionEndsAndServingGoesOn) {
    const HostileCase& c = GetParam();
    start(echo_handler(std::make_shared<Recorder>()));
    H2Client client(port_, {.handshake = false});

    ASSERT_TRUE(client.send_raw(std::string(H2Client::kPreface) + frame(kSettings, 0, 0) + c.bytes));

    EXPECT_TRUE(client.wait_closed());
    if (c.goaway) {
        EXPECT_EQ(client.goaway(), c.goaway);
    }
    expect_still_serving_both();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Http2HostileInputTest,
    ::testing::Values(
        HostileCase{"data_on_the_connection_stream", frame(kData, 0, 0, "x"), 0x1},
        HostileCase{"settings_of_odd_length", frame(kSettings, 0, 0, "12345"), 0x6},
        HostileCase{"frame_above_the_maximum_size", frame(kPing, 0, 0, std::string(20'000, 'p')), 0x6},
        HostileCase{"headers_on_an_even_stream", frame(kHeaders, kEndStream | kEndHeaders, 2, kGetRoot), 0x1},
        HostileCase{
            "window_overflow",
            frame(kWindowUpdate, 0, 0, "\x7f\xff\xff\xff") + frame(kWindowUpdate, 0, 0, "\x7f\xff\xff\xff"),
            0x3},
        HostileCase{"continuation_flood",
                    frame(kHeaders, 0, 1, kGetRoot) +
                        repeated(100, [](std::size_t) { return frame(kContinuation, 0, 1); }),
                    std::nullopt},
        HostileCase{"rapid_reset",
                    repeated(3000,
                             [](std::size_t i) {
                                 const auto id = static_cast<std::int32_t>(2 * i + 1);
                                 return frame(kHeaders, kEndStream | kEndHeaders, id, kGetRoot) +
                                        frame(kRstStream, 0, id, std::string("\0\0\0\x8", 4));
                             }),
                    kInternalError},  // the code nghttp2's reset budget ends the connection with
        HostileCase{"stream_flood",
                    repeated(3000,
                             [](std::size_t i) {
                                 return frame(kHeaders, kEndHeaders, static_cast<std::int32_t>(2 * i + 1),
                                              kGetRoot);
                             }),
                    kEnhanceYourCalm},
        HostileCase{"settings_flood", repeated(3000, [](std::size_t) { return frame(kSettings, 0, 0); }),
                    kEnhanceYourCalm},
        HostileCase{"ping_flood", repeated(3000, [](std::size_t) { return frame(kPing, 0, 0, "12345678"); }),
                    kEnhanceYourCalm}),
    [](const auto& info) { return info.param.name; });

TEST_F(Http2ServerTest, PrefaceThatGoesWrongAfterItsFirstBytesIsRefusedAsHttp1) {
    start(echo_handler(std::make_shared<Recorder>()));
    TestClient client = connect();

    ASSERT_TRUE(client.send("PRI * HTTP/2.0\r\n\r\nXY\r\n\r\n"));
    const auto response = client.read_response();

    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_TRUE(client.wait_closed());
    expect_still_serving_both();
}

}  // namespace
}  // namespace quellbox::http
