// The proxy spoken to over HTTP/2 with prior knowledge: the same answers as over HTTP/1.1, streamed
// answers as DATA frames, upstream failures and client resets in HTTP/2's own terms.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "server/proxy_fixture.hpp"
#include "support/h2_client.hpp"

namespace quellbox::testing {
namespace {

// The HTTP/2 error code INTERNAL_ERROR, as carried by a RST_STREAM frame.
constexpr std::uint32_t kInternalError = 0x2;

std::string chat(std::string_view model, bool stream = false, std::string_view content = "hello") {
    return std::string(R"({"model":")") + std::string(model) + R"(","stream":)" +
           (stream ? "true" : "false") + R"(,"messages":[{"role":"user","content":")" + std::string(content) +
           R"("}]})";
}

const HeaderList kJson = {{"content-type", "application/json"}};
const HeaderList kBypass = {{"content-type", "application/json"}, {"x-quellbox-bypass", "true"}};

// The answer's fields without those that only frame an HTTP/1.1 body.
HeaderList without_framing(HeaderList headers) {
    // HTTP/2 forbids connection-specific fields, so these two can appear only on the HTTP/1.1 side
    // and have to go before the answers are compared.
    std::erase_if(headers, [](const auto& field) {
        return field.first == "connection" || field.first == "transfer-encoding";
    });
    return headers;
}

class Http2ProxyTest : public ProxyFixture {
  protected:
    // EXPECT is used because the function returns a value; a failed connect is recorded, and the
    // test goes on with the client it gets.
    std::unique_ptr<H2Client> connect_h2(H2ClientOptions options = {}) {
        auto client = std::make_unique<H2Client>(proxy_->port(), options);
        EXPECT_TRUE(client->connected());
        return client;
    }
};

struct SameAnswerCase {
    std::string name;
    ClientRequest request;
};

class Http2SameAnswerTest : public Http2ProxyTest, public ::testing::WithParamInterface<SameAnswerCase> {};

// One proxy gets the same request over both protocols, and the HTTP/1.1 answer serves as the
// expected one. No row has to spell out its answer, so a change to both protocols alike goes
// unnoticed here.
TEST_P(Http2SameAnswerTest, AnswerIsTheOneHttp1Gets) {
    // The reply depends only on the size of the body and has a fixed request id, so two upstream
    // calls give equal answers as long as the proxy forwards equally long bodies.
    upstream_replies([](const RecordedRequest& r) {
        return MockReply::full(200, R"({"id":"up","echo":)" + std::to_string(r.body.size()) + "}",
                               {{"content-type", "application/json"}, {"x-request-id", "req-7"}});
    });
    start();
    const ClientRequest& request = GetParam().request;
    TestClient http1(proxy_->port());
    auto client = connect_h2();

    const auto one = http1.exchange(request);
    const H2Response& two = client->wait(client->submit(request));

    ASSERT_TRUE(one);
    EXPECT_EQ(two.status, one->status);
    EXPECT_EQ(two.body, one->body);
    EXPECT_EQ(two.headers, without_framing(one->headers));
    // The stream must also be ended properly; a matching body alone would not show that.
    EXPECT_TRUE(two.ended);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, Http2SameAnswerTest,
    ::testing::Values(
        SameAnswerCase{"health", {.target = "/health"}}, SameAnswerCase{"models", {.target = "/v1/models"}},
        SameAnswerCase{"stats", {.method = "POST", .target = "/stats"}},
        SameAnswerCase{"preflight",
                       {.method = "OPTIONS",
                        .target = "/v1/chat/completions",
                        .headers = {{"origin", "http://x"}, {"access-control-request-method", "POST"}}}},
        SameAnswerCase{"unknown_path", {.target = "/nowhere"}},
        SameAnswerCase{"chat_without_body", {.target = "/v1/chat/completions"}},
        SameAnswerCase{
            "bypass",
            {.method = "POST", .target = "/v1/chat/completions", .headers = kBypass, .body = chat("m")}},
        SameAnswerCase{"non_streamed",
                       {.method = "POST",
                        .target = "/v1/chat/completions",
                        .headers = kJson,
                        .body = chat("m", false, "please refactor the parser module")}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Http2ProxyTest, BypassedRequestReachesTheUpstreamWithItsCredentials) {
    upstream_replies([](const RecordedRequest&) { return MockReply::full(201, R"({"id":"x"})"); });
    start();
    auto client = connect_h2();
    HeaderList headers = kBypass;
    headers.emplace_back("authorization", "Bearer abc");

    const H2Response& response = client->wait(client->submit(
        {.method = "POST", .target = "/v1/chat/completions", .headers = headers, .body = chat("m")}));

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, R"({"id":"x"})");
    ASSERT_EQ(upstream_.requests().size(), 1u);
    EXPECT_EQ(upstream_.requests()[0].header("authorization"), "Bearer abc");
    EXPECT_EQ(counter("remote", "bypass_requests"), 1u);
}

TEST_F(Http2ProxyTest, StreamedEventsArriveAsTheUpstreamSendsThem) {
    auto gate = std::make_shared<Gate>();
    const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\n\n";
    const std::string last =
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n\n"
        "data: [DONE]\n\n";
    upstream_replies([&](const RecordedRequest&) {
        return MockReply::gated_stream(gate, {{first}, {last, {}, true}});
    });
    start();
    auto client = connect_h2();

    const std::int32_t stream = client->submit(
        {.method = "POST", .target = "/v1/chat/completions", .headers = kJson, .body = chat("m", true)});
    const H2Response& head = client->read_head(stream);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("x-accel-buffering"), "no");
    // The first event is through while the upstream still holds back the rest.
    EXPECT_EQ(client->read_body(stream, first.size()).body, first);
    EXPECT_FALSE(client->response(stream).ended);
    gate->open();
    const H2Response& whole = client->wait(stream);

    EXPECT_EQ(whole.body, first + last);
    EXPECT_TRUE(whole.ended);
    EXPECT_FALSE(whole.reset);
    EXPECT_TRUE(proxy_->wait_for_output("Stream complete (model=m elapsed="));
    EXPECT_EQ(counter("remote", "stream_input_tokens"), 3u);
}

TEST_F(Http2ProxyTest, UpstreamFailingMidStreamResetsTheStreamWithInternalError) {
    const std::string body = "data: {\"choices\":[]}\n\n" + std::string(200, 'x');
    upstream_replies([&](const RecordedRequest&) { return MockReply::reset(body, 22); });
    start();
    auto client = connect_h2();

    const H2Response& response = client->wait(client->submit(
        {.method = "POST", .target = "/v1/chat/completions", .headers = kJson, .body = chat("m", true)}));

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, body.substr(0, 22));
    EXPECT_FALSE(response.ended);
    EXPECT_EQ(response.reset, kInternalError);
    EXPECT_TRUE(proxy_->wait_for_output("Stream mid-response disconnect (model=m"));
    EXPECT_EQ(counter("remote", "stream_mid_errors"), 1u);
}

TEST_F(Http2ProxyTest, ClientResettingItsStreamReleasesTheUpstreamQuietly) {
    auto gate = std::make_shared<Gate>();
    upstream_replies([&](const RecordedRequest&) {
        return MockReply::gated_stream(gate, {{"data: {}\n\n"}, {"data: never\n\n", {}, true}});
    });
    start();
    auto client = connect_h2();

    const std::int32_t stream = client->submit(
        {.method = "POST", .target = "/v1/chat/completions", .headers = kJson, .body = chat("m", true)});
    EXPECT_EQ(client->read_body(stream, 10).body, "data: {}\n\n");
    client->reset(stream);

    // The proxy drops its upstream connection, and neither logs nor counts the stream's end.
    EXPECT_TRUE(upstream_.wait_for_closed_by_client(1));
    EXPECT_EQ(client->wait(client->submit({.target = "/health"})).status, 200);
    EXPECT_EQ(proxy_->output().find("Stream mid-response disconnect"), std::string::npos);
    EXPECT_EQ(proxy_->output().find("Stream complete"), std::string::npos);
    EXPECT_EQ(counter("remote", "stream_mid_errors"), 0u);
}

// The upstream echoes each body, so every answer carries the number of its request and a mix-up
// between streams would show.
TEST_F(Http2ProxyTest, ManyConcurrentStreamsOnOneConnectionGetTheirOwnAnswers) {
    upstream_replies([](const RecordedRequest& r) { return MockReply::full(200, r.body); });
    start();
    auto client = connect_h2();
    constexpr int kStreams = 64;

    std::vector<std::int32_t> streams;
    // All 64 are submitted before any answer is awaited, so that they can be open at once; waiting
    // inside this loop would run them one by one.
    for (int i = 0; i < kStreams; ++i) {
        streams.push_back(client->submit({.method = "POST",
                                          .target = "/v1/chat/completions",
                                          .headers = kBypass,
                                          .body = chat("m", false, "request " + std::to_string(i))}));
    }

    for (int i = 0; i < kStreams; ++i) {
        const H2Response& response = client->wait(streams[i]);
        EXPECT_EQ(response.status, 200);
        // The quotes are part of the search, so that `"request 1"` is not found in the answer to
        // request 10.
        EXPECT_NE(response.body.find("\"request " + std::to_string(i) + "\""), std::string::npos) << i;
    }
    EXPECT_EQ(counter("remote", "bypass_requests"), std::uint64_t{kStreams});
}

// An independent client: curl's own HTTP/2 stack.
TEST_F(Http2ProxyTest, CurlWithPriorKnowledgeGetsTheHealthObject) {
    start();
    const std::string command =
        "curl -sS --http2-prior-knowledge -o - -w '\\n%{http_version} %{http_code}' "
        "http://127.0.0.1:" +
        std::to_string(proxy_->port()) + "/health";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0) << output;

    TestClient http1(proxy_->port());
    const auto expected = http1.exchange({.target = "/health"});
    ASSERT_TRUE(expected);
    EXPECT_EQ(output, expected->body + "\n2 200");
}

}  // namespace
}  // namespace quellbox::testing
