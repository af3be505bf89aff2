// The streaming road: events relayed byte for byte, usage counted as it passes, on the routes called
// directly over a fake outbound client; what a connection shows (a slow stream relayed as it comes, a
// client going away, a reset, failed connects and the probe) on the in-process proxy with mock servers.
#include <gtest/gtest.h>

#include "server/fake_client_routes.hpp"
#include "server/model_replies.hpp"
#include "server/proxy_fixture.hpp"

namespace quellbox::testing {
namespace {

// The extra text goes in just before the closing brace, so it must be empty or start with a comma.
// The one message holds "hello", five bytes long.
std::string stream_chat(std::string_view model, std::string_view extra = "") {
    return std::string(R"({"model":")") + std::string(model) +
           R"(","stream":true,"messages":[{"role":"user","content":"hello"}])" + std::string(extra) + "}";
}

// Besides plain events the list has one with CRLF line ends and a comment line, so a relay that
// rewrote line ends or dropped comments would fail the byte comparison. Only the fourth event
// carries usage: 12 and 7.
const std::vector<std::string> kEvents = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\n\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\r\n\r\n",
    ": keep-alive\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":7}}\n\n",
    "data: [DONE]\n\n",
};

// The events cut at awkward places: inside "data: ", inside the JSON, between CR and LF.
std::vector<std::string> awkward_pieces() {
    const std::string all = joined(kEvents);
    const std::size_t cuts[] = {3, 40, 61, 62, 100, 140, all.size()};
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        pieces.push_back(all.substr(from, cut - from));
        from = cut;
    }
    return pieces;
}

TEST(StreamRoadLogicTest, RelaysEventsByteForByteAndCountsUsage) {
    FakeClientRoutes routes;
    routes.client().answer(FakeAnswer::events(awkward_pieces()));
    RouteAnswer response = routes.post_chat(stream_chat("m"), {{"content-type", "application/json"},
                                                               {"authorization", "Bearer abc"},
                                                               {"x-quellbox-bypass", "true"}});
    EXPECT_EQ(response.status, 200u);
    EXPECT_TRUE(response.streamed);
    EXPECT_FALSE(response.broke_off);
    EXPECT_EQ(response.body, joined(kEvents));
    EXPECT_EQ(response.header("content-type"), "text/event-stream");
    EXPECT_EQ(response.header("cache-control"), "no-cache");
    EXPECT_EQ(response.header("x-accel-buffering"), "no");
    EXPECT_EQ(response.header("access-control-allow-origin"), "*");

    const auto calls = routes.client().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].url, kUpstreamChatUrl);
    EXPECT_EQ(calls[0].body, R"({"model":"m","messages":[{"role":"user","content":"hello"}],"stream":true,)"
                             R"("stream_options":{"include_usage":true}})");
    EXPECT_EQ(calls[0].headers.find("authorization"), "Bearer abc");

    EXPECT_NE(routes.output().find("Stream complete (model=m elapsed="), std::string::npos);
    boost::json::value s = routes.stats();
    EXPECT_EQ(s.at("remote").at("stream_requests"), 1);
    EXPECT_EQ(s.at("remote").at("bypass_requests"), 0);
    EXPECT_EQ(s.at("remote").at("stream_input_tokens"), 12);
    EXPECT_EQ(s.at("remote").at("stream_output_tokens"), 7);
    EXPECT_EQ(s.at("remote").at("total_tokens"), 19);
    EXPECT_EQ(
        boost::json::serialize(s.at("per_model")),
        R"({"m":{"input_tokens":12,"output_tokens":7,"requests":0,"stream_requests":1,"total_tokens":19}})");
}

TEST(StreamRoadLogicTest, LocalModelStreamsFromTheLocalServerWithoutCredentials) {
    FakeClientRoutes routes;
    routes.client().answer(FakeAnswer::events({joined(kEvents)}));
    RouteAnswer response =
        routes.post_chat(stream_chat(kLocalModel, R"(,"stream_options":{"include_usage":false})"),
                         {{"content-type", "application/json"}, {"authorization", "Bearer abc"}});
    EXPECT_EQ(response.body, joined(kEvents));
    const auto calls = routes.client().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].url, kLocalEndpoint);
    EXPECT_FALSE(calls[0].headers.find("authorization"));
    EXPECT_NE(calls[0].body.find(R"("stream_options":{"include_usage":false})"), std::string::npos);
    EXPECT_NE(routes.output().find("Stream complete (model=local-model"), std::string::npos);
    boost::json::value s = routes.stats();
    EXPECT_EQ(s.at("llm").at("stream_requests"), 1);
    EXPECT_EQ(s.at("llm").at("stream_input_tokens"), 12);
    EXPECT_EQ(s.at("llm").at("stream_output_tokens"), 7);
    EXPECT_EQ(s.at("remote").at("stream_input_tokens"), 0);
}

TEST(StreamRoadLogicTest, NonSuccessAnswerIsRelayedWithTheEventStreamHeaders) {
    const std::string body = R"({"error":{"message":"bad key"}})";
    FakeClientRoutes routes;
    routes.client().answer(FakeAnswer::whole(401, body));
    RouteAnswer response = routes.post_chat(stream_chat("m"));
    EXPECT_EQ(response.status, 401u);
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.header("content-type"), "text/event-stream");
    EXPECT_NE(
        routes.output().find("Stream upstream returned non-2xx: 401 Unauthorized (model=m local=false)"),
        std::string::npos);
    EXPECT_NE(routes.output().find("Stream complete (model=m"), std::string::npos);
}

// Adds nothing to the fixture; the name only groups these tests.
class StreamRoadTest : public ProxyFixture {};

TEST_F(StreamRoadTest, FirstEventReachesTheClientBeforeTheSecondIsSent) {
    auto gate = std::make_shared<Gate>();
    upstream_replies([gate](const RecordedRequest&) {
        return MockReply::gated_stream(gate, {{kEvents[0]}, {kEvents[1], {}, true}, {kEvents[4], {}, true}});
    });
    start();
    TestClient client(proxy_->port());
    ASSERT_TRUE(client.send(ClientRequest{.method = "POST",
                                          .target = "/v1/chat/completions",
                                          .headers = {{"content-type", "application/json"}},
                                          .body = stream_chat("m")}));
    auto head = client.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(client.read_body(kEvents[0].size()), kEvents[0]);
    gate->open();
    EXPECT_EQ(client.read_body(kEvents[0].size() + kEvents[1].size()), kEvents[0] + kEvents[1]);
    gate->open();
    ClientResponse whole = client.finish_body();
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(whole.body, kEvents[0] + kEvents[1] + kEvents[4]);
}

TEST_F(StreamRoadTest, ClientGoingAwayReleasesTheUpstreamTransfer) {
    auto gate = std::make_shared<Gate>();
    upstream_replies([gate](const RecordedRequest&) {
        return MockReply::gated_stream(gate, {{kEvents[0]}, {kEvents[1], {}, true}});
    });
    start();
    {
        TestClient client(proxy_->port());
        client.send(ClientRequest{.method = "POST",
                                  .target = "/v1/chat/completions",
                                  .headers = {{"content-type", "application/json"}},
                                  .body = stream_chat("m")});
        ASSERT_TRUE(client.read_head());
        EXPECT_EQ(client.read_body(kEvents[0].size()), kEvents[0]);
        client.close();
    }
    EXPECT_TRUE(upstream_.wait_for_closed_by_client(1));
    // Nothing is logged about a stream the client left, and the proxy keeps serving.
    EXPECT_EQ(counter("remote", "stream_mid_errors"), 0u);
    EXPECT_EQ(proxy_->output().find("Stream complete"), std::string::npos);
}

TEST_F(StreamRoadTest, MidStreamFailureIsCountedLoggedAndBreaksTheBodyOff) {
    upstream_replies(
        [](const RecordedRequest&) { return MockReply::reset(joined(kEvents), kEvents[0].size()); });
    start();
    ClientResponse response = post_chat(stream_chat("m"));
    EXPECT_EQ(response.status, 200u);
    EXPECT_FALSE(response.complete);
    EXPECT_EQ(response.body, kEvents[0]);
    EXPECT_TRUE(proxy_->wait_for_output("Stream mid-response disconnect (model=m elapsed="));
    EXPECT_NE(proxy_->output().find("bytes=" + std::to_string(kEvents[0].size()) +
                                    " connect=false timeout=false): "),
              std::string::npos)
        << proxy_->output();
    EXPECT_EQ(counter("remote", "stream_mid_errors"), 1u);
}

TEST_F(StreamRoadTest, FailedConnectIsLoggedAndProbesTheUpstreamHost) {
    const std::uint16_t port = refusing_port();
    start({.upstream_url = "http://127.0.0.1:" + std::to_string(port) + "/v1"});
    ClientResponse response = post_chat(stream_chat("m"));
    EXPECT_EQ(response.status, 502u);
    EXPECT_EQ(
        response.body.rfind(
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )", 0),
        0u);
    EXPECT_LT(logged_elapsed("Stream connect failed (model=m "), 5.0);
    EXPECT_GE(logged_elapsed("Stream connect failed (model=m "), 0.0) << proxy_->output();
    EXPECT_TRUE(
        proxy_->wait_for_output("body_bytes=~5 connect=true timeout=false body=false decode=false): "));
    EXPECT_TRUE(proxy_->wait_for_output(" | debug: "));
    // The URL's port stays in the host text, so the probe target has two ports and cannot resolve.
    EXPECT_TRUE(
        proxy_->wait_for_output("TCP probe 127.0.0.1:" + std::to_string(port) + ":443 \u2192 unreachable: "));
    EXPECT_EQ(counter("remote", "stream_requests"), 1u);
}

TEST_F(StreamRoadTest, FailedLocalConnectIsLoggedWithoutProbe) {
    start({.llm_endpoint = "http://127.0.0.1:" + std::to_string(refusing_port()) + "/v1/chat/completions"});
    ClientResponse response = post_chat(stream_chat(kLocalModel));
    EXPECT_EQ(response.status, 502u);
    EXPECT_NE(response.body.find("Failed to call upstream: "), std::string::npos);
    std::string line;
    // The second argument receives the log line, so the flags are checked on that very line and
    // not just somewhere in the output.
    const double elapsed = logged_elapsed("Local LLM stream failed (model=local-model ", &line);
    EXPECT_GE(elapsed, 0.0) << proxy_->output();
    EXPECT_LT(elapsed, 5.0) << line;
    EXPECT_NE(line.find("s connect=true timeout=false): "), std::string::npos) << line;
    // A probe is made for a failed upstream but not for a failed local server, and the count below
    // goes to "llm" instead of "remote".
    EXPECT_EQ(proxy_->output().find("TCP probe"), std::string::npos);
    EXPECT_EQ(counter("llm", "stream_requests"), 1u);
}

}  // namespace
}  // namespace quellbox::testing
