#include "http_server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "http_server/server_fixture.hpp"

namespace quellbox::http {

using runtime::Runtime;
using runtime::Task;

namespace {

TEST_F(ServerTest, RequestReachesHandlerAndAnswerCarriesOnlyItsHeadersAndLength) {
    auto recorder = std::make_shared<Recorder>();
    start(echo_handler(recorder));
    TestClient client = connect();

    const auto response = client.exchange(
        {.method = "POST",
         .target = "/v1/chat/completions?trace=1",
         .headers = {{"Content-Type", "application/json"}, {"X-Repeat", "a"}, {"x-repeat", "b"}},
         .body = R"({"model":"m"})"});

    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->headers, (HeaderList{{"content-type", "text/plain"}, {"content-length", "13"}}));
    EXPECT_EQ(response->body, R"({"model":"m"})");
    const auto requests = recorder->all();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/chat/completions?trace=1");
    EXPECT_EQ(requests[0].path(), "/v1/chat/completions");
    ASSERT_EQ(requests[0].headers.size(), 4u);
    EXPECT_EQ(requests[0].headers.fields()[0].name, "Content-Type");
    EXPECT_EQ(requests[0].headers.fields()[2].name, "x-repeat");
    EXPECT_EQ(requests[0].headers.fields()[2].value, "b");
    EXPECT_EQ(requests[0].headers.find("X-REPEAT"), "a");
    EXPECT_EQ(requests[0].body, R"({"model":"m"})");
    EXPECT_FALSE(requests[0].body_too_large);
}

TEST_F(ServerTest, StatusWithoutReasonPhraseAndEmptyBodyAreWrittenAsGiven) {
    start([](Request) -> Task<Response> { co_return Response::empty(520); });
    TestClient client = connect();

    const auto response = client.exchange({});

    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 520);
    EXPECT_EQ(response->headers, (HeaderList{{"content-length", "0"}}));
    EXPECT_TRUE(response->complete);
}

struct BodilessCase {
    std::string name;
    unsigned status;
    bool streamed;
};

class BodilessAnswerTest : public ServerTest, public ::testing::WithParamInterface<BodilessCase> {};

// Whatever body the handler hands over, a 204 or 304 goes out with its head only: no length, no
// chunks, no bytes that the client would read as the start of the next answer.
TEST_P(BodilessAnswerTest, HasNoFramingAndTheConnectionGoesOn) {
    const BodilessCase& c = GetParam();
    auto echo = echo_handler(std::make_shared<Recorder>());
    start([c, echo](Request request) -> Task<Response> {
        if (request.target == "/again") co_return co_await echo(std::move(request));
        Response response{c.status, {{"etag", "\"v1\""}}, "stray body", nullptr};
        if (c.streamed) response.stream = std::make_unique<ScriptedSource>(std::vector<Step>{}, nullptr);
        co_return response;
    });
    TestClient client = connect();

    const auto response = client.exchange({});
    const auto next = client.exchange({.target = "/again", .body = "after"});

    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->headers, (HeaderList{{"etag", "\"v1\""}}));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "after");
}

INSTANTIATE_TEST_SUITE_P(Statuses, BodilessAnswerTest,
                         ::testing::Values(BodilessCase{"no_content", 204, false},
                                           BodilessCase{"not_modified", 304, false},
                                           BodilessCase{"no_content_streamed", 204, true},
                                           BodilessCase{"not_modified_streamed", 304, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    auto recorder = std::make_shared<Recorder>();
    start(echo_handler(recorder));
    TestClient client = connect();

    ASSERT_TRUE(
        client.send("POST /one HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc"
                    "GET /two HTTP/1.1\r\n\r\n"
                    "POST /three HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"));
    const auto first = client.read_response();
    const auto second = client.read_response();
    const auto third = client.read_response();

    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body, "abc");
    EXPECT_EQ(second->body, "");
    EXPECT_EQ(third->body, "xy");
    const auto requests = recorder->all();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/one");
    EXPECT_EQ(requests[1].target, "/two");
    EXPECT_EQ(requests[2].target, "/three");
}

TEST_F(ServerTest, AnswerToHeadHasLengthButNoBody) {
    start([](Request) -> Task<Response> { co_return text(200, "twelve bytes"); });
    TestClient client = connect();

    const auto head = client.exchange({.method = "HEAD"});
    const auto get = client.exchange({});

    ASSERT_TRUE(head && get);
    EXPECT_EQ(head->header("content-length"), "12");
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(get->body, "twelve bytes");
}

struct KeepAliveCase {
    std::string name;
    std::string version;
    HeaderList headers;
    bool keep_alive;
    std::optional<std::string> connection;  // the answer's connection header
};

class KeepAliveTest : public ServerTest, public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(KeepAliveTest, ConnectionStaysOpenOnlyWhenTheClientWantsIt) {
    const KeepAliveCase& c = GetParam();
    start(echo_handler(std::make_shared<Recorder>()));
    TestClient client = connect();

    const auto response = client.exchange({.headers = c.headers, .version = c.version});

    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("connection"), c.connection);
    if (c.keep_alive) {
        const auto again = client.exchange({.headers = c.headers, .version = c.version});
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 200);
    } else {
        EXPECT_TRUE(client.wait_closed());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, KeepAliveTest,
    ::testing::Values(
        KeepAliveCase{"http11_default", "HTTP/1.1", {}, true, std::nullopt},
        KeepAliveCase{"http11_close", "HTTP/1.1", {{"Connection", "close"}}, false, "close"},
        KeepAliveCase{"http10_default", "HTTP/1.0", {}, false, std::nullopt},
        KeepAliveCase{"http10_keep_alive", "HTTP/1.0", {{"Connection", "keep-alive"}}, true, "keep-alive"}),
    [](const auto& info) { return info.param.name; });

struct BodyLimitCase {
    std::string name;
    bool chunked;
    std::size_t size;
    bool flagged;
};

class BodyLimitTest : public ServerTest, public ::testing::WithParamInterface<BodyLimitCase> {};

TEST_P(BodyLimitTest, BodyAboveTheLimitIsFlaggedAndEndsTheConnection) {
    const BodyLimitCase& c = GetParam();
    auto recorder = std::make_shared<Recorder>();
    start(echo_handler(recorder));
    TestClient client = connect();
    const std::string body(c.size, 'b');
    std::string bytes = "POST /v1/chat/completions HTTP/1.1\r\n";
    if (c.chunked) {
        bytes += "transfer-encoding: chunked\r\n\r\n";
        constexpr std::size_t kChunk = 64 * 1024;
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
            const std::size_t size = std::min(kChunk, body.size() - at);
            char size_line[24];
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
            bytes += size_line + body.substr(at, size) + "\r\n";
        }
        bytes += "0\r\n\r\n";
    } else {
        bytes += "content-length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    }

    ASSERT_TRUE(client.send(bytes));
    const auto response = client.read_response();

    ASSERT_TRUE(response);
    const auto requests = recorder->all();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body_too_large, c.flagged);
    if (c.flagged) {
        EXPECT_EQ(response->status, 413);
        EXPECT_TRUE(requests[0].body.empty());
        EXPECT_EQ(response->header("connection"), "close");
        EXPECT_TRUE(client.wait_closed());
    } else {
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(requests[0].body, body);
        EXPECT_TRUE(client.exchange({}));
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, BodyLimitTest,
                         ::testing::Values(BodyLimitCase{"length_at_limit", false, kBodyLimit, false},
                                           BodyLimitCase{"length_above_limit", false, kBodyLimit + 1, true},
                                           // Still being sent when the answer goes out.
                                           BodyLimitCase{"length_far_above_limit", false, 16 * kBodyLimit,
                                                         true},
                                           BodyLimitCase{"chunked_at_limit", true, kBodyLimit, false},
                                           BodyLimitCase{"chunked_above_limit", true, kBodyLimit + 1, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ServerTest, ExpectContinueGetsInterimAnswerBeforeTheBody) {
    start(echo_handler(std::make_shared<Recorder>()));
    TestClient client = connect();

    ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 5\r\n\r\n"));
    const auto interim = client.read_response();
    ASSERT_TRUE(client.send("hello"));
    const auto response = client.read_response();

    ASSERT_TRUE(interim && response);
    EXPECT_EQ(interim->status, 100);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
}

TEST_F(ServerTest, ExpectContinueWithTooLargeBodyIsAnsweredWithoutInterimAnswer) {
    auto recorder = std::make_shared<Recorder>();
    start(echo_handler(recorder));
    TestClient client = connect();

    ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nExpect: 100-Continue\r\ncontent-length: " +
                            std::to_string(kBodyLimit + 1) + "\r\n\r\n"));
    const auto response = client.read_response();

    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);
    EXPECT_TRUE(client.wait_closed());
    ASSERT_EQ(recorder->all().size(), 1u);
    EXPECT_TRUE(recorder->all()[0].body_too_large);
}

struct BadInputCase {
    std::string name;
    std::string bytes;
    bool vanish;      // the client goes away after sending
    unsigned status;  // the server's answer before closing, when the client stays
};

class BadInputTest : public ServerTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, ConnectionIsClosedAndServingGoesOn) {
    const BadInputCase& c = GetParam();
    auto recorder = std::make_shared<Recorder>();
    start(echo_handler(recorder));
    TestClient client = connect();

    ASSERT_TRUE(client.send(c.bytes));
    if (c.vanish) {
        client.close();
    } else {
        const auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->header("connection"), "close");
        EXPECT_TRUE(client.wait_closed());
    }

    expect_still_serving();
    const auto requests = recorder->all();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/again");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    ::testing::Values(
        BadInputCase{"garbage_request_line", "NOT AN HTTP REQUEST\r\n\r\n", false, 400},
        BadInputCase{"field_without_colon", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", false, 400},
        BadInputCase{"bad_chunk_size", "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", false,
                     400},
        BadInputCase{"headers_too_large", "GET / HTTP/1.1\r\nx-big: " + std::string(70'000, 'a') + "\r\n\r\n",
                     false, 431},
        BadInputCase{"vanish_in_head", "GET / HTTP/1.1\r\nhost: exam", true, 0},
        BadInputCase{"vanish_in_body", "POST / HTTP/1.1\r\ncontent-length: 100\r\n\r\nonly ten b", true, 0},
        BadInputCase{"vanish_in_chunk", "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n10\r\nabc",
                     true, 0},
        // Bytes the parser keeps until their line ends: past the head and body limits together they
        // are refused instead of held.
        BadInputCase{"chunk_extension_without_end",
                     "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n1;" + std::string(3 << 20, 'a'),
                     false, 400},
        BadInputCase{
            "trailer_without_end",
            "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n0\r\nx-t: " + std::string(3 << 20, 'a'),
            false, 400},
        // Read as an empty body, the rest would be served as a request of its own.
        BadInputCase{"transfer_encoding_not_ending_in_chunked",
                     "POST / HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
                     false, 400},
        BadInputCase{
            "chunked_before_another_coding",
            "POST / HTTP/1.1\r\ntransfer-encoding: chunked, gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
            false, 400}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServerTest, IdleKeepAliveConnectionIsClosedAfterTheHeaderTimeout) {
    start(echo_handler(std::make_shared<Recorder>()),
          ServerOptions{.header_timeout = std::chrono::seconds(1)});
    TestClient client = connect();

    ASSERT_TRUE(client.exchange({}));

    EXPECT_TRUE(client.wait_closed());
}

TEST_F(ServerTest, ManyIdleKeepAliveConnectionsDoNotStopServing) {
    start(echo_handler(std::make_shared<Recorder>()));
    std::vector<TestClient> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(connect());
        ASSERT_TRUE(idle.back().exchange({.target = "/first"}));
    }

    expect_still_serving();
    for (TestClient& client : idle) {
        const auto response = client.exchange({.method = "POST", .target = "/second", .body = "again"});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "again");
    }
}

class ConnectionLimitTest : public ServerTest {
  protected:
    // Waits until the server counts `count` open connections; false after a generous limit.
    bool open_reaches(std::int64_t count) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (open_.load() != count) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::atomic<std::int64_t> open_{0};
    std::atomic<std::uint64_t> refused_{0};
};

TEST_F(ConnectionLimitTest, ConnectionsBeyondTheLimitAreClosedAtOnceAndCounted) {
    start(echo_handler(std::make_shared<Recorder>()),
          ServerOptions{.max_connections = 2, .open_connections = &open_, .refused_connections = &refused_});
    TestClient first = connect();
    TestClient second = connect();
    ASSERT_TRUE(first.exchange({}));
    ASSERT_TRUE(second.exchange({}));

    for (int i = 0; i < 3; ++i) {
        TestClient beyond = connect();
        EXPECT_TRUE(beyond.wait_closed());
    }
    EXPECT_EQ(refused_.load(), 3u);

    // Those within the limit go on, and a slot that frees up serves again.
    EXPECT_TRUE(second.exchange({}));
    first.close();
    ASSERT_TRUE(open_reaches(1));
    expect_still_serving();
    EXPECT_EQ(refused_.load(), 3u);
}

TEST_F(ServerTest, StreamedPiecesArriveAsTheSourceGivesThem) {
    auto gate = std::make_shared<Gate>();
    start(streaming_handler({{nullptr, BodyPiece::bytes("first ")},
                             {nullptr, BodyPiece::bytes("")},
                             {gate, BodyPiece::bytes("second")},
                             {nullptr, BodyPiece::end()}}));
    TestClient client = connect();

    ASSERT_TRUE(client.send(ClientRequest{.target = "/stream"}));
    const auto head = client.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers,
              (HeaderList{{"content-type", "text/event-stream"}, {"transfer-encoding", "chunked"}}));
    EXPECT_EQ(client.read_body(6), "first ");
    gate->open();
    const auto whole = client.finish_body();

    EXPECT_EQ(whole.body, "first second");
    EXPECT_TRUE(whole.complete);
    const auto next = client.exchange({.target = "/after"});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, FailedSourceBreaksTheBodyOff) {
    start(streaming_handler({{nullptr, BodyPiece::bytes("first ")}, {nullptr, BodyPiece::failed()}}));
    TestClient client = connect();

    const auto response = client.exchange({.target = "/stream"});

    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "first ");
    EXPECT_FALSE(response->complete);
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(ServerTest, StreamToHttp10ClientEndsWithTheConnection) {
    start(streaming_handler({{nullptr, BodyPiece::bytes("first ")},
                             {nullptr, BodyPiece::bytes("second")},
                             {nullptr, BodyPiece::end()}}));
    TestClient client = connect();

    const auto response = client.exchange({.target = "/stream", .version = "HTTP/1.0"});

    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("transfer-encoding"), std::nullopt);
    EXPECT_EQ(response->body, "first second");
    EXPECT_TRUE(response->complete);
}

TEST_F(ServerTest, ClientLeavingMidStreamDestroysTheSource) {
    auto gate = std::make_shared<Gate>();
    auto destroyed = std::make_shared<std::promise<void>>();
    auto destroyed_future = destroyed->get_future();
    // After the gate the source never ends: only the client's leaving can stop it.
    ASSERT_NO_FATAL_FAILURE(leave_after_first_piece(gate, destroyed));
    gate->open();

    EXPECT_EQ(destroyed_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(ServerTest, ClientLeavingWhileTheSourceWaitsDestroysTheSourceAtOnce) {
    auto destroyed = std::make_shared<std::promise<void>>();
    auto destroyed_future = destroyed->get_future();
    // The gate never opens: nothing is written after "first ", so only the watch for the client's
    // leaving can end the wait.
    ASSERT_NO_FATAL_FAILURE(leave_after_first_piece(std::make_shared<Gate>(), destroyed));

    EXPECT_EQ(destroyed_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The connection's end is quiet, and the server goes on serving.
    expect_still_serving();
}

TEST(HttpServerBind, AddressInUseIsTheSystemsFailure) {
    Runtime runtime(1);
    auto first = HttpServer::bind(runtime.executor(), {"127.0.0.1", 0, false},
                                  echo_handler(std::make_shared<Recorder>()));
    ASSERT_TRUE(first);

    auto second = HttpServer::bind(runtime.executor(), (*first)->local_address(),
                                   echo_handler(std::make_shared<Recorder>()));

    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().os_code, EADDRINUSE);
}

TEST(HttpServerBind, LocalAddressHasTheRealPort) {
    Runtime runtime(1);
    auto server = HttpServer::bind(runtime.executor(), {"127.0.0.1", 0, false},
                                   echo_handler(std::make_shared<Recorder>()));
    ASSERT_TRUE(server);

    const SocketAddress address = (*server)->local_address();

    EXPECT_EQ(address.ip, "127.0.0.1");
    EXPECT_NE(address.port, 0);
    EXPECT_FALSE(address.v6);
}

TEST(HttpServerBind, TextThatIsNoAddressFails) {
    Runtime runtime(1);
    EXPECT_FALSE(HttpServer::bind(runtime.executor(), {"localhost", 8080, false},
                                  echo_handler(std::make_shared<Recorder>())));
}

struct AddressCase {
    std::string name;
    SocketAddress address;
    std::string text;
};

class SocketAddressText : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SocketAddressText, HasPortAfterTheAddress) {
    EXPECT_EQ(GetParam().address.to_string(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Families, SocketAddressText,
                         ::testing::Values(AddressCase{"v4", {"127.0.0.1", 8080, false}, "127.0.0.1:8080"},
                                           AddressCase{"v4_any", {"0.0.0.0", 0, false}, "0.0.0.0:0"},
                                           AddressCase{"v6", {"::1", 8080, true}, "[::1]:8080"},
                                           AddressCase{
                                               "v6_long", {"fe80::1", 65535, true}, "[fe80::1]:65535"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quellbox::http
