#include "http_client/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "http_client/name_resolver.hpp"
#include "support/case_name.hpp"
#include "support/mock_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_proxy.hpp"
#include "support/test_tls.hpp"

namespace quellbox::http {

using runtime::Task;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quellbox::testing::Gate;
using quellbox::testing::MockPiece;
using quellbox::testing::MockReply;
using quellbox::testing::MockServer;
using quellbox::testing::RecordedRequest;
using quellbox::testing::UnansweredListener;

using PostResult = std::expected<std::unique_ptr<ResponseStream>, error::HttpFailure>;

using quellbox::testing::PrintTo;

OutboundRequest request_to(std::string url, std::string body = R"({"model":"m"})") {
    return OutboundRequest{std::move(url), Headers{{"content-type", "application/json"}}, std::move(body)};
}

// Everything a stream yields, up to its end or its failure.
struct Collected {
    std::string bytes;
    std::optional<error::HttpFailure> failure;
    bool ended = false;
};

Task<Collected> collect(ResponseStream& stream) {
    Collected collected;
    for (;;) {
        auto chunk = co_await stream.next_chunk();
        if (!chunk) {
            collected.failure = std::move(chunk.error());
            co_return collected;
        }
        if (!*chunk) {
            collected.ended = true;
            co_return collected;
        }
        collected.bytes += **chunk;
    }
}

// The client runs on an io_context driven by the test thread, so nothing happens between two calls
// of run() unless the test lets it.
class ClientTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Lets abandoned transfers of the test finish their clean-up.
        context_.restart();
        context_.poll();
    }

    std::shared_ptr<OutboundClient> make_client(ClientSettings settings = {}) {
        auto client = OutboundClient::create(context_.get_executor(), settings);
        if (!client) throw std::runtime_error(client.error());
        return *client;
    }

    template <class T>
    T run(Task<T> task) {
        return drive(asio::co_spawn(context_, std::move(task), asio::use_future));
    }

    template <class T>
    T drive(std::future<T> future) {
        context_.restart();
        while (future.wait_for(0s) != std::future_status::ready) {
            if (context_.run_one() == 0)
                throw std::logic_error("a coroutine waits, but the client holds no work");
        }
        return future.get();
    }

    // Drives the client while another thread blocks in `wait` (a wait on the mock server).
    bool drive_while(const std::function<bool()>& wait) {
        bool satisfied = false;
        bool done = false;
        auto work = asio::make_work_guard(context_);
        std::jthread waiter([&] {
            bool result = wait();
            asio::post(context_, [&, result] {
                satisfied = result;
                done = true;
            });
        });
        context_.restart();
        while (!done) context_.run_one();
        return satisfied;
    }

    // Drives the client until the condition holds; false if it does not within a generous limit.
    bool drive_until(const std::function<bool()>& condition) {
        context_.restart();
        for (int round = 0; round < 200 && !condition(); ++round) context_.run_one_for(50ms);
        return condition();
    }

    asio::io_context context_;
};

// A post followed by reading the whole body: the body, or the failure's chain.
Task<std::string> post_and_read(std::shared_ptr<OutboundClient> client, OutboundRequest request) {
    auto response = co_await client->post(std::move(request));
    if (!response) co_return "failed: " + error::error_chain(response.error());
    auto text = co_await (*response)->read_all();
    co_return text ? *text : "failed: " + error::error_chain(text.error());
}

// ---- Whole answers ----

struct WholeAnswerCase {
    const char* name;
    MockReply reply;
    unsigned status;
    std::string body;
    std::pair<const char*, const char*> header;  // expected in the answer; name empty when none
    const char* absent = "";                     // a header that must not be in the answer
};

class WholeAnswerTest : public ClientTest, public ::testing::WithParamInterface<WholeAnswerCase> {};

TEST_P(WholeAnswerTest, RelaysStatusHeadersAndBody) {
    const WholeAnswerCase& c = GetParam();
    MockServer mock([&](const RecordedRequest&) { return c.reply; });
    auto client = make_client();

    PostResult response = run(client->post(request_to(mock.url("/v1/chat/completions"))));
    ASSERT_TRUE(response) << error::error_chain(response.error());
    EXPECT_EQ((*response)->status(), c.status);
    if (*c.header.first) {
        EXPECT_EQ((*response)->headers().find(c.header.first), c.header.second);
    }
    if (*c.absent) {
        EXPECT_FALSE((*response)->headers().find(c.absent));
    }
    auto body = run((*response)->read_all());
    ASSERT_TRUE(body) << error::error_chain(body.error());
    EXPECT_EQ(*body, c.body);
    EXPECT_EQ(client->buffered_bytes(), 0u);
}

const std::string kLargeBody = [] {
    std::string body;
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += "line " + std::to_string(i) + "\n";
    return body;
}();

INSTANTIATE_TEST_SUITE_P(
    Client, WholeAnswerTest,
    ::testing::Values(
        WholeAnswerCase{"json",
                        MockReply::full(200, R"({"id":"x"})", {{"X-Request-Id", "req-7"}}),
                        200,
                        R"({"id":"x"})",
                        {"x-request-id", "req-7"}},
        WholeAnswerCase{"error_status_is_an_answer",
                        MockReply::full(429, R"({"error":"slow down"})"),
                        429,
                        R"({"error":"slow down"})",
                        {"", ""}},
        WholeAnswerCase{"empty", MockReply::full(204, ""), 204, "", {"", ""}},
        WholeAnswerCase{"interim_answer_skipped",
                        MockReply::raw("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                                       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Final: yes\r\n\r\nok"),
                        201,
                        "ok",
                        {"x-final", "yes"},
                        "x-interim"},
        WholeAnswerCase{"chunked", MockReply::stream({{"ab"}, {"cd"}, {"ef"}}), 200, "abcdef", {"", ""}},
        WholeAnswerCase{"close_delimited", MockReply::stream({{"ab"}, {"cd"}}, false), 200, "abcd", {"", ""}},
        // Far more than one read buffer: the transfer pauses and resumes many times on the way.
        WholeAnswerCase{"large", MockReply::full(200, kLargeBody), 200, kLargeBody, {"", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Bodies past the limit of a whole read ----

TEST_F(ClientTest, WholeReadsAreBoundedAndTheirConnectionClosed) {
    struct Case {
        const char* name;
        MockReply reply;
    };
    const Case cases[] = {
        {"declared length beyond any memory",
         MockReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551000\r\n\r\n{}")},
        {"declared length one past the limit", MockReply::full(200, std::string(1001, 'x'))},
        {"chunked body one past the limit",
         MockReply::stream({{std::string(600, 'x')}, {std::string(401, 'x')}})},
        {"close-delimited body one past the limit", MockReply::stream({{std::string(1001, 'x')}}, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockServer mock([&](const RecordedRequest&) { return c.reply; });
        auto client = make_client(ClientSettings{.max_body_bytes = 1000});

        PostResult response = run(client->post(request_to(mock.url())));
        ASSERT_TRUE(response) << error::error_chain(response.error());
        auto body = run((*response)->read_all());
        ASSERT_FALSE(body) << body->size();
        EXPECT_EQ(body.error().message, "error reading a body from connection");
        EXPECT_TRUE(body.error().body);
        EXPECT_EQ(error::error_chain(body.error()),
                  "error reading a body from connection \u2192 body larger than 1000 bytes");
        EXPECT_EQ(client->idle_connections(), 0u);
    }

    // The limit is the whole read's: a body of exactly the limit is read, and one read chunk by chunk
    // has none.
    MockServer mock([](const RecordedRequest& request) {
        return MockReply::full(200, std::string(request.target == "/limit" ? 1000 : 5000, 'x'));
    });
    auto client = make_client(ClientSettings{.max_body_bytes = 1000});
    EXPECT_EQ(run(post_and_read(client, request_to(mock.url("/limit")))).size(), 1000u);
    PostResult streamed = run(client->post(request_to(mock.url("/more"))));
    ASSERT_TRUE(streamed) << error::error_chain(streamed.error());
    Collected collected = run(collect(**streamed));
    EXPECT_TRUE(collected.ended);
    EXPECT_EQ(collected.bytes.size(), 5000u);
}

// ---- Streaming ----

class StreamTest : public ClientTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StreamTest, EachPieceArrivesBeforeTheNextIsSent) {
    auto gate = std::make_shared<Gate>();
    MockServer mock([&](const RecordedRequest&) {
        return MockReply::gated_stream(gate, {{"data: one\n\n"}, {"data: two\n\n", 0ms, true}}, GetParam());
    });
    auto client = make_client();

    PostResult response = run(client->post(request_to(mock.url())));
    ASSERT_TRUE(response);
    ResponseStream& stream = **response;
    // The mock holds the second piece until the gate opens, so this chunk cannot wait for it.
    auto first = run(stream.next_chunk());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "data: one\n\n");

    gate->open();
    auto second = run(stream.next_chunk());
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, "data: two\n\n");
    auto end = run(stream.next_chunk());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

INSTANTIATE_TEST_SUITE_P(Client, StreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "chunked" : "close_delimited"; });

TEST_F(ClientTest, ReaderThatStopsReadingPausesTheTransfer) {
    constexpr std::size_t kPiece = 64 * 1024;
    constexpr std::size_t kPieces = 256;  // 16 MiB: far more than the socket buffers hold
    MockServer mock([](const RecordedRequest&) {
        std::vector<MockPiece> pieces;
        for (std::size_t i = 0; i < kPieces; ++i)
            pieces.push_back({std::string(kPiece, static_cast<char>('a' + i % 26))});
        return MockReply::stream(std::move(pieces));
    });
    auto client = make_client();
    PostResult response = run(client->post(request_to(mock.url())));
    ASSERT_TRUE(response);
    ResponseStream& stream = **response;
    auto first = run(stream.next_chunk());
    ASSERT_TRUE(first && *first);

    // While the client does not run, the socket buffers fill up and the mock's send blocks. Then the
    // client may take whatever it wants from the connection, with nobody reading the stream; a
    // client that does not pause takes a full socket buffer more every round.
    for (int round = 0; round < 8; ++round) {
        ASSERT_TRUE(mock.wait_for_blocked_send());
        context_.restart();
        while (context_.poll() > 0) {
        }
    }
    EXPECT_LE(client->buffered_bytes(), 8 * kPiece);
    EXPECT_LT(mock.bytes_sent(), kPiece * kPieces);

    Collected rest = run(collect(stream));
    ASSERT_TRUE(rest.ended);
    EXPECT_EQ((*first)->size() + rest.bytes.size(), kPiece * kPieces);
    EXPECT_EQ(rest.bytes.back(), static_cast<char>('a' + (kPieces - 1) % 26));
    EXPECT_EQ(client->buffered_bytes(), 0u);
}

// ---- What the server receives ----

struct RequestCase {
    const char* name;
    Headers headers;
    std::size_t body_size;
};

class RequestBytesTest : public ClientTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestBytesTest, ServerReceivesExactlyTheRequest) {
    const RequestCase& c = GetParam();
    MockServer mock([](const RecordedRequest&) { return MockReply::full(200, "ok"); });
    auto client = make_client();
    std::string body(c.body_size, 'b');
    for (std::size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('0' + i % 10);

    PostResult response =
        run(client->post(OutboundRequest{mock.url("/v1/chat/completions?x=1"), c.headers, body}));
    ASSERT_TRUE(response) << error::error_chain(response.error());
    ASSERT_TRUE(run((*response)->read_all()));

    auto requests = mock.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& received = requests[0];
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.target, "/v1/chat/completions?x=1");
    EXPECT_EQ(received.body, body);
    EXPECT_EQ(received.header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(received.header("host"), "127.0.0.1:" + std::to_string(mock.port()));
    // The given headers and the three every request needs; nothing else (no "expect", no content type
    // of the library's own, no user agent).
    std::vector<std::string> expected_names = {"accept", "content-length", "host"};
    for (const Header& field : c.headers.fields()) {
        expected_names.emplace_back(field.name);
        EXPECT_EQ(received.header(field.name), field.value) << field.name;
    }
    std::vector<std::string> names;
    for (const auto& [name, value] : received.headers) names.push_back(name);
    std::ranges::sort(expected_names);
    std::ranges::sort(names);
    EXPECT_EQ(names, expected_names);
}

INSTANTIATE_TEST_SUITE_P(
    Client, RequestBytesTest,
    ::testing::Values(
        RequestCase{"json_with_authorization",
                    {{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}},
                    300},
        // A body this large is sent at once, without waiting for "100 Continue".
        RequestCase{"large_body_does_not_wait", {{"content-type", "application/json"}}, 3 * 1024 * 1024},
        RequestCase{"no_content_type_added", {}, 10},
        RequestCase{"empty_header_value", {{"x-empty", ""}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, SequentialRequestsShareOneConnection) {
    std::atomic<int> count = 0;
    MockServer mock([&](const RecordedRequest&) {
        // Alternate framings: both leave the connection reusable.
        return count++ % 2 ? MockReply::stream({{"chunk"}}) : MockReply::full(200, "whole");
    });
    auto client = make_client();
    for (int i = 0; i < 6; ++i) {
        PostResult response = run(client->post(request_to(mock.url("/r" + std::to_string(i)))));
        ASSERT_TRUE(response) << error::error_chain(response.error());
        ASSERT_TRUE(run((*response)->read_all()));
    }
    EXPECT_EQ(mock.connections_accepted(), 1u);
    for (const RecordedRequest& request : mock.requests()) EXPECT_EQ(request.connection, 0u);
}

TEST_F(ClientTest, ConcurrentRequestsFromManyCoroutines) {
    MockServer mock([](const RecordedRequest& request) {
        return MockReply::stream({{"echo:"}, {request.body, 1ms}});
    });
    auto client = make_client();
    constexpr int kRequests = 24;
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < kRequests; ++i) {
        auto task = [](std::shared_ptr<OutboundClient> client, std::string url,
                       std::string body) -> Task<std::string> {
            auto response = co_await client->post(request_to(std::move(url), std::move(body)));
            if (!response) co_return "failed: " + error::error_chain(response.error());
            auto text = co_await (*response)->read_all();
            co_return text ? *text : "failed: " + error::error_chain(text.error());
        };
        results.push_back(
            asio::co_spawn(context_, task(client, mock.url(), "n" + std::to_string(i)), asio::use_future));
    }
    {
        auto work = asio::make_work_guard(context_);
        std::vector<std::jthread> workers;
        for (int i = 0; i < 4; ++i) workers.emplace_back([this] { context_.run(); });
        for (int i = 0; i < kRequests; ++i) EXPECT_EQ(results[i].get(), "echo:n" + std::to_string(i));
        context_.stop();
    }
    EXPECT_EQ(mock.requests().size(), static_cast<std::size_t>(kRequests));
}

// ---- Failures before the answer's head ----

enum class Target { Refused, Unanswered, Silent, NotAUrl, OtherScheme };

struct EarlyFailureCase {
    const char* name;
    Target target;
    ClientSettings settings;
    bool connect;
    bool timeout;
    const char* last_cause;  // a part of the last cause
};

class EarlyFailureTest : public ClientTest, public ::testing::WithParamInterface<EarlyFailureCase> {};

TEST_P(EarlyFailureTest, PostFailsWithTheFailuresNature) {
    const EarlyFailureCase& c = GetParam();
    std::optional<UnansweredListener> unanswered;
    std::optional<MockServer> silent;
    std::string url;
    switch (c.target) {
        case Target::Refused:
            url = "http://127.0.0.1:" + std::to_string(quellbox::testing::refusing_port()) + "/x";
            break;
        case Target::Unanswered:
            url = unanswered.emplace().url("/x");
            break;
        case Target::Silent:
            url = silent.emplace([](const RecordedRequest&) { return MockReply::hang(); }).url("/x");
            break;
        case Target::NotAUrl:
            url = "not a url";
            break;
        case Target::OtherScheme:
            url = "ftp://127.0.0.1/x";
            break;
    }
    auto client = make_client(c.settings);

    PostResult response = run(client->post(request_to(url)));
    ASSERT_FALSE(response);
    const error::HttpFailure& failure = response.error();
    EXPECT_EQ(failure.message, "error sending request for url (" + url + ")");
    EXPECT_EQ(failure.url, url);
    EXPECT_EQ(failure.connect, c.connect);
    EXPECT_EQ(failure.timeout, c.timeout);
    EXPECT_FALSE(failure.body);
    EXPECT_FALSE(failure.decode);
    ASSERT_FALSE(failure.causes.empty());
    EXPECT_NE(failure.causes.back().find(c.last_cause), std::string::npos) << failure.causes.back();
    EXPECT_EQ(error::error_chain(failure).rfind(failure.message + " \u2192 ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Client, EarlyFailureTest,
    ::testing::Values(
        EarlyFailureCase{"refused", Target::Refused, {}, true, false, "Connection refused (os error 111)"},
        EarlyFailureCase{"connect_never_completes", Target::Unanswered,
                         ClientSettings{.connect_timeout = 300ms}, true, true, "timed out"},
        EarlyFailureCase{"no_answer_within_total_time_out", Target::Silent,
                         ClientSettings{.total_timeout = 500ms}, false, true, "timed out"},
        EarlyFailureCase{"not_a_url", Target::NotAUrl, {}, false, false, ""},
        EarlyFailureCase{"unsupported_scheme", Target::OtherScheme, {}, false, false, "ftp"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failures in the middle of the body ----

struct MidStreamCase {
    const char* name;
    MockReply (*reply)();
    ClientSettings settings;
    std::string received;  // the body bytes delivered before the failure
    bool timeout;
};

class MidStreamFailureTest : public ClientTest, public ::testing::WithParamInterface<MidStreamCase> {};

TEST_P(MidStreamFailureTest, NextChunkReportsTheFailureAfterTheBytesReceived) {
    const MidStreamCase& c = GetParam();
    MockServer mock([&](const RecordedRequest&) { return c.reply(); });
    auto client = make_client(c.settings);

    PostResult response = run(client->post(request_to(mock.url("/s"))));
    ASSERT_TRUE(response) << error::error_chain(response.error());
    Collected collected = run(collect(**response));
    EXPECT_EQ(collected.bytes, c.received);
    ASSERT_TRUE(collected.failure);
    const error::HttpFailure& failure = *collected.failure;
    EXPECT_EQ(failure.message, "error reading a body from connection");
    EXPECT_TRUE(failure.body);
    EXPECT_EQ(failure.timeout, c.timeout);
    EXPECT_FALSE(failure.connect);
    EXPECT_FALSE(failure.decode);
    EXPECT_EQ(failure.url, mock.url("/s"));
    EXPECT_FALSE(failure.causes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Client, MidStreamFailureTest,
    ::testing::Values(MidStreamCase{"reset",
                                    [] { return MockReply::reset(std::string(100, 'x'), 10); },
                                    {},
                                    std::string(10, 'x'),
                                    false},
                      MidStreamCase{
                          "closed_before_declared_length",
                          [] { return MockReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"); },
                          {},
                          "abc",
                          false},
                      MidStreamCase{"total_time_out_while_streaming",
                                    [] {
                                        // The gate is never opened: the second piece never comes.
                                        return MockReply::gated_stream(
                                            std::make_shared<Gate>(),
                                            {{"data: first\n\n"}, {"data: never\n\n", 0ms, true}});
                                    },
                                    ClientSettings{.total_timeout = 1500ms}, "data: first\n\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Abandoning ----

TEST_F(ClientTest, DestroyingTheStreamClosesTheConnection) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> count = 0;
    MockServer mock([&](const RecordedRequest&) {
        return count++ == 0 ? MockReply::gated_stream(gate, {{"first"}, {"second", 0ms, true}})
                            : MockReply::full(200, "after");
    });
    auto client = make_client();
    PostResult response = run(client->post(request_to(mock.url())));
    ASSERT_TRUE(response);
    ASSERT_TRUE(run((*response)->next_chunk()));

    response->reset();
    EXPECT_TRUE(drive_while([&] { return mock.wait_for_closed_by_client(1); }));

    PostResult next = run(client->post(request_to(mock.url())));
    ASSERT_TRUE(next) << error::error_chain(next.error());
    EXPECT_EQ(run((*next)->read_all()), "after");
    EXPECT_EQ(mock.connections_accepted(), 2u);
}

TEST_F(ClientTest, CancelledPostAbandonsTheTransfer) {
    asio::cancellation_signal cancel;
    std::atomic<int> count = 0;
    MockServer mock([&](const RecordedRequest&) {
        if (count++ > 0) return MockReply::full(200, "after");
        // The request has arrived: cancel the waiting post, as a lost race against a timer would.
        asio::post(context_, [&] { cancel.emit(asio::cancellation_type::terminal); });
        return MockReply::hang();
    });
    auto client = make_client();

    PostResult response =
        drive(asio::co_spawn(context_, client->post(request_to(mock.url())),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future)));
    ASSERT_FALSE(response);
    EXPECT_FALSE(response.error().connect);
    EXPECT_FALSE(response.error().timeout);
    EXPECT_TRUE(drive_while([&] { return mock.wait_for_closed_by_client(1); }));

    PostResult next = run(client->post(request_to(mock.url())));
    ASSERT_TRUE(next) << error::error_chain(next.error());
    EXPECT_EQ(run((*next)->read_all()), "after");
}

TEST_F(ClientTest, CancellationBetweenTwoReadsOfABodyIsTheCancelledFailure) {
    auto gate = std::make_shared<Gate>();
    MockServer mock([&](const RecordedRequest&) {
        return MockReply::gated_stream(gate, {{"one"}, {"two", 20ms}, {"three", 0ms, true}});
    });
    auto client = make_client();
    PostResult response = run(client->post(request_to(mock.url())));
    ASSERT_TRUE(response) << error::error_chain(response.error());
    // "two" waits in the socket, so the body's next read completes at once; the cancellation queued
    // before that read's completion lands while no wait is pending, and the read after it must see it.
    std::this_thread::sleep_for(200ms);
    asio::cancellation_signal cancel;
    auto body = asio::co_spawn(context_, (*response)->read_all(),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    asio::post(context_, [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto read = drive(std::move(body));
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().timeout);
    EXPECT_NE(error::error_chain(read.error()).find("request cancelled"), std::string::npos);
    gate->open();
}

// ---- Connection reuse ----

TEST_F(ClientTest, ConcurrentCallersEachKeepReusingTheirConnection) {
    MockServer mock([](const RecordedRequest&) { return MockReply::full(200, R"({"id":"x"})"); });
    auto client = make_client();
    constexpr int kCallers = 64;
    constexpr int kRounds = 16;
    auto caller = [](std::shared_ptr<OutboundClient> client, std::string url) -> Task<int> {
        int answered = 0;
        for (int round = 0; round < kRounds; ++round) {
            if (co_await post_and_read(client, request_to(url)) == R"({"id":"x"})") ++answered;
        }
        co_return answered;
    };
    std::vector<std::future<int>> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(asio::co_spawn(context_, caller(client, mock.url()), asio::use_future));
    }
    for (auto& answered : callers) EXPECT_EQ(drive(std::move(answered)), kRounds);

    EXPECT_EQ(mock.requests().size(), static_cast<std::size_t>(kCallers * kRounds));
    // However the calls interleave, no more connections are open at once than calls in flight.
    EXPECT_LE(mock.connections_accepted(), static_cast<std::size_t>(kCallers));
    EXPECT_EQ(client->idle_connections(), mock.connections_accepted());
}

TEST_F(ClientTest, ConnectionClosedByTheUpstreamWhileIdleIsReplaced) {
    // Each answer looks reusable, but the mock closes the connection right after it.
    MockServer mock([](const RecordedRequest&) {
        return MockReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    });
    auto client = make_client();
    EXPECT_EQ(run(post_and_read(client, request_to(mock.url()))), "first");
    EXPECT_TRUE(drive_until([&] { return client->idle_connections() == 0; }));

    EXPECT_EQ(run(post_and_read(client, request_to(mock.url()))), "first");
    EXPECT_EQ(mock.connections_accepted(), 2u);
    EXPECT_EQ(mock.requests().size(), 2u);
}

TEST_F(ClientTest, AnswerThatForbidsReuseIsNotPooled) {
    struct Case {
        const char* name;
        const char* answer;
    };
    for (const Case& c :
         {Case{"connection_close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
          Case{"http_1_0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
          Case{"close_delimited", "HTTP/1.1 200 OK\r\n\r\nok"}}) {
        SCOPED_TRACE(c.name);
        MockServer mock([&](const RecordedRequest&) { return MockReply::raw(c.answer); });
        auto client = make_client();
        EXPECT_EQ(run(post_and_read(client, request_to(mock.url()))), "ok");
        EXPECT_EQ(client->idle_connections(), 0u);
    }
}

// ---- Time-outs and name lookups ----

TEST_F(ClientTest, TimeOutTooLargeToCountIsClampedNotNegative) {
    ClientSettings settings;
    settings.total_timeout = ClientSettings::timeout_from_seconds(std::numeric_limits<std::uint64_t>::max());
    EXPECT_GT(settings.total_timeout, std::chrono::hours(24 * 365 * 50));
    MockServer mock([](const RecordedRequest&) { return MockReply::full(200, "ok"); });
    auto client = make_client(settings);
    EXPECT_EQ(run(post_and_read(client, request_to(mock.url()))), "ok");
}

// A name lookup that hangs until released; every other name is the loopback address.
struct HangingLookup {
    std::mutex mutex;
    std::condition_variable released_changed;
    bool released = false;
    std::atomic<int> hung_lookups = 0;

    void release() {
        std::lock_guard lock(mutex);
        released = true;
        released_changed.notify_all();
    }
};

TEST_F(ClientTest, HungNameLookupDelaysOnlyTheCallsForThatName) {
    MockServer mock([](const RecordedRequest&) { return MockReply::full(200, "ok"); });
    auto lookup = std::make_shared<HangingLookup>();
    ClientSettings settings{.connect_timeout = 300ms};
    settings.name_lookup =
        [lookup](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
        if (host != "hung.test") return std::vector<std::string>{"127.0.0.1"};
        lookup->hung_lookups += 1;
        std::unique_lock lock(lookup->mutex);
        lookup->released_changed.wait(lock, [&] { return lookup->released; });
        return std::unexpected(std::string("released"));
    };
    auto client = make_client(settings);
    const std::string port = std::to_string(mock.port());
    const std::string hung_url = "http://hung.test:" + port + "/x";

    auto first = asio::co_spawn(context_, client->post(request_to(hung_url)), asio::use_future);
    auto second = asio::co_spawn(context_, client->post(request_to(hung_url)), asio::use_future);
    auto other = asio::co_spawn(
        context_, post_and_read(client, request_to("http://other.test:" + port + "/x")), asio::use_future);
    // Answered on the same loop while the other name's lookup hangs.
    EXPECT_EQ(drive(std::move(other)), "ok");
    for (auto* call : {&first, &second}) {
        PostResult hung = drive(std::move(*call));
        ASSERT_FALSE(hung);
        EXPECT_EQ(hung.error().message, "error sending request for url (" + hung_url + ")");
        EXPECT_TRUE(hung.error().connect);
        EXPECT_TRUE(hung.error().timeout);
    }
    // Both calls waited for the one lookup.
    EXPECT_EQ(lookup->hung_lookups.load(), 1);
    lookup->release();
}

TEST_F(ClientTest, HungNameIsLookedUpOnceAfterItsCallersGaveUp) {
    auto lookup = std::make_shared<HangingLookup>();
    ClientSettings settings{.connect_timeout = 100ms};
    settings.name_lookup =
        [lookup](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
        lookup->hung_lookups += 1;
        std::unique_lock lock(lookup->mutex);
        lookup->released_changed.wait(lock, [&] { return lookup->released; });
        return std::unexpected(std::string("released"));
    };
    auto client = make_client(settings);

    // Each call gives up (its connect time-out) while the one lookup still hangs.
    for (int call = 0; call < 3; ++call) {
        PostResult hung = run(client->post(request_to("http://hung.test/x")));
        ASSERT_FALSE(hung);
        EXPECT_TRUE(hung.error().timeout);
    }
    EXPECT_EQ(lookup->hung_lookups.load(), 1);
    lookup->release();
}

TEST_F(ClientTest, NamesLookedUpAtOnceAreBounded) {
    MockServer mock([](const RecordedRequest&) { return MockReply::full(200, "ok"); });
    auto lookup = std::make_shared<HangingLookup>();
    ClientSettings settings{.connect_timeout = 60s};
    settings.name_lookup =
        [lookup](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
        if (host.starts_with("hung")) {
            lookup->hung_lookups += 1;
            std::unique_lock lock(lookup->mutex);
            lookup->released_changed.wait(lock, [&] { return lookup->released; });
        }
        return std::vector<std::string>{"127.0.0.1"};
    };
    auto client = make_client(settings);
    const std::string port = std::to_string(mock.port());
    auto url_of = [&](std::string host) { return "http://" + host + ":" + port + "/x"; };

    std::vector<std::future<std::string>> hung;
    for (std::size_t i = 0; i < NameResolver::kMaxLookups; ++i) {
        hung.push_back(asio::co_spawn(context_,
                                      post_and_read(client, request_to(url_of("hung" + std::to_string(i)))),
                                      asio::use_future));
    }
    ASSERT_TRUE(drive_until(
        [&] { return lookup->hung_lookups.load() == static_cast<int>(NameResolver::kMaxLookups); }));

    // One more name fails at once, without a thread of its own; a name already being looked up still waits.
    auto same =
        asio::co_spawn(context_, post_and_read(client, request_to(url_of("hung0"))), asio::use_future);
    const std::string refused = run(post_and_read(client, request_to(url_of("another.test"))));
    EXPECT_NE(refused.find("dns error for another.test \u2192 too many name lookups at once"),
              std::string::npos)
        << refused;

    // Once the lookups end, their callers go on and new names are looked up again.
    lookup->release();
    for (auto& call : hung) EXPECT_EQ(drive(std::move(call)), "ok");
    EXPECT_EQ(drive(std::move(same)), "ok");
    EXPECT_EQ(run(post_and_read(client, request_to(url_of("another.test")))), "ok");
    EXPECT_EQ(lookup->hung_lookups.load(), static_cast<int>(NameResolver::kMaxLookups));
}

// ---- TLS ----

// Tests that read the environment the client reads when it is made; each restores it.
class EnvironmentClientTest : public ClientTest {
  protected:
    void TearDown() override {
        for (const char* name :
             {"SSL_CERT_FILE", "http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
        ClientTest::TearDown();
    }

    static const quellbox::testing::TestCertificates& certificates() {
        static const auto made = quellbox::testing::TestCertificates::make("DNS:localhost,IP:127.0.0.1");
        return made;
    }
    void trust_test_ca() {
        ::setenv("SSL_CERT_FILE", scratch_.write("ca.pem", certificates().ca_pem).c_str(), 1);
    }
    // Every name is the loopback address, so that names reach the test servers.
    std::shared_ptr<OutboundClient> make_loopback_client() {
        ClientSettings settings;
        settings.name_lookup =
            [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
            return std::vector<std::string>{"127.0.0.1"};
        };
        return make_client(settings);
    }

    quellbox::testing::ScratchDir scratch_;
};

struct TlsCase {
    const char* name;
    bool trusted;       // the test CA is named by SSL_CERT_FILE
    const char* host;   // the name the URL uses
    const char* cause;  // a part of the failure's chain; empty when the call succeeds
};

class TlsTest : public EnvironmentClientTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsTest, UpstreamIsReachedOnlyWhenItsCertificateVerifies) {
    const TlsCase& c = GetParam();
    MockServer mock([](const RecordedRequest&) { return MockReply::full(200, "secret"); });
    quellbox::testing::TlsFront front(certificates(), mock.port());
    if (c.trusted) trust_test_ca();
    auto client = make_loopback_client();

    for (int call = 0; call < 3; ++call) {
        PostResult response = run(client->post(request_to(front.url("/v1/x", c.host))));
        if (*c.cause) {
            ASSERT_FALSE(response);
            EXPECT_TRUE(response.error().connect);
            EXPECT_NE(error::error_chain(response.error()).find(c.cause), std::string::npos)
                << error::error_chain(response.error());
            continue;
        }
        ASSERT_TRUE(response) << error::error_chain(response.error());
        EXPECT_EQ(run((*response)->read_all()), "secret");
    }
    if (*c.cause) {
        EXPECT_TRUE(mock.requests().empty());
    } else {
        EXPECT_EQ(mock.requests().size(), 3u);
        EXPECT_EQ(mock.connections_accepted(), 1u);  // one handshake, then reuse
    }
}

INSTANTIATE_TEST_SUITE_P(
    Client, TlsTest,
    ::testing::Values(TlsCase{"trusted_ip_address", true, "127.0.0.1", ""},
                      TlsCase{"trusted_host_name", true, "localhost", ""},
                      TlsCase{"untrusted_authority", false, "127.0.0.1", "certificate verify failed"},
                      TlsCase{"name_not_in_certificate", true, "other.test", "hostname mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer whose identity cannot be handed to the TLS layer (an IPv6 address with a zone, which asio
// accepts and OpenSSL does not) is not reached at all: verifying only the chain would accept any
// certificate the trust store vouches for. The proxy tunnels every CONNECT to the TLS front.
TEST_F(EnvironmentClientTest, PeerWhoseIdentityCannotBeCheckedIsNotReached) {
    MockServer mock([](const RecordedRequest&) { return MockReply::full(200, "secret"); });
    quellbox::testing::TlsFront front(certificates(), mock.port());
    quellbox::testing::TestProxy proxy({.tunnel_port = front.port()});
    trust_test_ca();
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    auto client = make_loopback_client();

    PostResult named = run(client->post(request_to(front.url("/v1/x", "localhost"))));
    ASSERT_TRUE(named) << error::error_chain(named.error());
    EXPECT_EQ(run((*named)->read_all()), "secret");

    PostResult zoned = run(client->post(request_to(front.url("/v1/x", "[fe80::1%lo]"))));
    ASSERT_FALSE(zoned) << "answered: " << run((*zoned)->read_all()).value_or("(unreadable)");
    EXPECT_TRUE(zoned.error().connect);
    EXPECT_NE(error::error_chain(zoned.error()).find("cannot verify a peer named fe80::1%lo"),
              std::string::npos)
        << error::error_chain(zoned.error());
    EXPECT_EQ(mock.requests().size(), 1u);
}

// ---- Proxies ----

struct ProxyCase {
    const char* name;
    bool tls;                // the upstream speaks https
    bool proxy_refuses;      // the proxy answers CONNECT with 403
    const char* no_proxy;    // the no_proxy variable, empty when unset
    const char* proxy_sees;  // the start of the proxy's one request line; empty when it sees none
    const char* failure;     // a part of the failure's chain; empty when the call succeeds
    const char* after_tunnel_answer = "";  // what the proxy sends right after its answer to CONNECT
};

class ProxyTest : public EnvironmentClientTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyTest, CallsGoThroughTheEnvironmentsProxy) {
    const ProxyCase& c = GetParam();
    MockServer mock([](const RecordedRequest&) { return MockReply::full(200, "through"); });
    quellbox::testing::TlsFront front(certificates(), mock.port());
    quellbox::testing::TestProxy proxy(
        {.refuse_tunnels = c.proxy_refuses, .after_tunnel_answer = c.after_tunnel_answer});
    trust_test_ca();
    ::setenv(c.tls ? "https_proxy" : "http_proxy", proxy.url().c_str(), 1);
    if (*c.no_proxy) ::setenv("no_proxy", c.no_proxy, 1);
    auto client = make_loopback_client();
    const std::string url = c.tls ? front.url("/v1/x") : mock.url("/v1/x");

    PostResult response = run(client->post(request_to(url)));
    if (!*c.failure) {
        ASSERT_TRUE(response) << error::error_chain(response.error());
        EXPECT_EQ(run((*response)->read_all()), "through");
    } else {
        ASSERT_FALSE(response) << "answered: " << run((*response)->read_all()).value_or("(unreadable)");
        EXPECT_TRUE(response.error().connect);
        EXPECT_NE(error::error_chain(response.error()).find(c.failure), std::string::npos)
            << error::error_chain(response.error());
        EXPECT_TRUE(mock.requests().empty());
    }
    std::vector<std::string> seen = proxy.request_lines();
    if (!*c.proxy_sees) {
        EXPECT_TRUE(seen.empty());
        return;
    }
    ASSERT_EQ(seen.size(), 1u);
    const std::string authority = "127.0.0.1:" + std::to_string(c.tls ? front.port() : mock.port());
    EXPECT_EQ(seen[0], std::string(c.proxy_sees) + (c.tls ? authority : "http://" + authority + "/v1/x") +
                           " HTTP/1.1");
}

INSTANTIATE_TEST_SUITE_P(
    Client, ProxyTest,
    ::testing::Values(ProxyCase{"https_through_a_tunnel", true, false, "", "CONNECT ", ""},
                      ProxyCase{"http_in_absolute_form", false, false, "", "POST ", ""},
                      ProxyCase{"tunnel_refused_is_a_connect_failure", true, true, "", "CONNECT ", "403"},
                      // An answer slipped in ahead of the TLS handshake is never taken for the origin's.
                      ProxyCase{"bytes_before_the_handshake_are_a_connect_failure", true, false, "",
                                "CONNECT ", "the proxy sent bytes after its answer to CONNECT",
                                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
                      ProxyCase{"no_proxy_address_range", true, false, "example.com, 127.0.0.0/8", "", ""},
                      ProxyCase{"no_proxy_wildcard", false, false, "*", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quellbox::http
