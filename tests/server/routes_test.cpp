// The route table and the cross-origin policy, on the proxy built in process.
#include <gtest/gtest.h>

#include "server/proxy_fixture.hpp"
#include "support/h2_client.hpp"

namespace quellbox::testing {
namespace {

const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

class RoutesTest : public ProxyFixture {};

TEST_F(RoutesTest, ReadOnlyEndpointsAnswerEveryMethodWithExactJson) {
    start();
    const std::string health = R"({"service":"quellbox","status":"healthy","version":"0.1.0"})";
    const std::string models =
        R"({"data":[{"created":1700000000,"id":"local-model","object":"model","owned_by":"quellbox"}],"object":"list"})";
    for (const std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
        for (const auto& [path, body] : {std::pair{"/health", health}, std::pair{"/v1/models", models}}) {
            TestClient client(proxy_->port());
            auto response = client.exchange({.method = method, .target = path, .body = "ignored"});
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, 200u) << method << path;
            EXPECT_EQ(response->body, body);
            EXPECT_EQ(response->header("content-type"), "application/json");
            EXPECT_EQ(response->header("access-control-allow-origin"), "*");
            EXPECT_EQ(response->header("vary"), kVary);
        }
    }
    TestClient client(proxy_->port());
    auto response = client.exchange({.method = "DELETE", .target = "/stats"});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    boost::json::value s = boost::json::parse(response->body);
    EXPECT_EQ(s.at("requests_processed"), 0);
    EXPECT_EQ(s.at("upstream").as_string(), upstream_.url("/v1"));
    EXPECT_EQ(s.at("local_llm").as_string(), local_.url("/v1/chat/completions"));
}

TEST_F(RoutesTest, OptionsIsAPreflightThatNeverReachesAHandler) {
    start();
    for (const std::string path : {"/v1/chat/completions", "/health", "/nowhere"}) {
        TestClient client(proxy_->port());
        auto response = client.exchange({.method = "OPTIONS", .target = path,
                                         .headers = {{"origin", "http://example.test"},
                                                     {"access-control-request-method", "POST"}}});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200u) << path;
        EXPECT_EQ(response->body, "");
        EXPECT_EQ(response->header("access-control-allow-origin"), "*");
        EXPECT_EQ(response->header("access-control-allow-methods"), "GET,POST,OPTIONS");
        EXPECT_EQ(response->header("access-control-allow-headers"), "*");
        EXPECT_EQ(response->header("vary"), kVary);
    }
    EXPECT_EQ(counter("requests_processed", ""), 0u);
}

TEST_F(RoutesTest, UnknownPathsAre404WithEmptyBody) {
    start();
    for (const std::string path : {"/", "/health/", "/v1/chat", "/stats/x", "/v1/models/local"}) {
        TestClient client(proxy_->port());
        auto response = client.exchange({.method = "GET", .target = path});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 404u) << path;
        EXPECT_EQ(response->body, "");
        EXPECT_EQ(response->header("access-control-allow-origin"), "*");
        EXPECT_EQ(response->header("vary"), kVary);
    }
}

TEST_F(RoutesTest, GetOnTheChatPathReachesTheChatHandler) {
    start();
    TestClient client(proxy_->port());
    auto response = client.exchange({.method = "GET", .target = "/v1/chat/completions"});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 415u);
    EXPECT_EQ(response->body, "Expected request with `Content-Type: application/json`");
}

TEST_F(RoutesTest, BrokenRequestsCloseTheirConnectionAndServingGoesOn) {
    start();
    for (const std::string& raw : {std::string("BLAH\r\n\r\n"), std::string("GET / HTTP/1.1\r\nHost: x\r\nX: ") +
                                                                   std::string(200000, 'a') + "\r\n\r\n"}) {
        TestClient bad(proxy_->port());
        bad.send(raw);
        EXPECT_TRUE(bad.wait_closed());
    }
    {
        TestClient vanishing(proxy_->port());
        vanishing.send("POST /v1/chat/completions HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
        vanishing.close();
    }
    TestClient client(proxy_->port());
    auto response = client.exchange({.method = "GET", .target = "/health"});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(counter("requests_processed", ""), 0u);
}

// A page that points a name of its own at 127.0.0.1 (DNS rebinding) reaches the proxy with that name
// as its Host: it gets a 403, whatever it asks, and nothing runs.
const std::string kHostRefused =
    R"({"error":{"code":"FORBIDDEN_ERROR","message":"Host not allowed: list it in server.allowed-hosts"}})";

struct HostRequestCase {
    std::string method;
    std::string target;
};

TEST_F(RoutesTest, ForeignHostIsRefusedOverBothProtocolsAndLoopbackHostsAreAnswered) {
    start();
    const std::string chat = R"({"model":"remote-model","messages":[{"role":"user","content":"hi"}]})";
    for (const auto& [method, target] : {HostRequestCase{"GET", "/stats"}, HostRequestCase{"POST", "/v1/chat/completions"},
                                          HostRequestCase{"OPTIONS", "/v1/chat/completions"},
                                          HostRequestCase{"GET", "/nowhere"}}) {
        TestClient client(proxy_->port());
        auto response = client.exchange({.method = method, .target = target,
                                         .headers = {{"Host", "attacker.example:" + std::to_string(proxy_->port())},
                                                     {"content-type", "application/json"}},
                                         .body = chat});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 403u) << method << " " << target;
        EXPECT_EQ(response->body, kHostRefused);
        EXPECT_EQ(response->header("content-type"), "application/json");
        EXPECT_EQ(response->header("access-control-allow-origin"), "*");
        EXPECT_EQ(response->header("vary"), kVary);

        H2Client h2(proxy_->port());
        const auto& refused = h2.wait(h2.submit({.method = method, .target = target,
                                                 .headers = {{"host", "attacker.example"}}}));
        EXPECT_EQ(refused.status, 403u) << method << " " << target;
        EXPECT_EQ(refused.body, kHostRefused);
    }
    EXPECT_EQ(counter("requests_processed", ""), 0u);

    for (const std::string& host : {"localhost:" + std::to_string(proxy_->port()), std::string("127.0.0.1"),
                                   std::string("[::1]:1")}) {
        TestClient client(proxy_->port());
        auto response = client.exchange({.target = "/health", .headers = {{"Host", host}}});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200u) << host;
        H2Client h2(proxy_->port());
        EXPECT_EQ(h2.wait(h2.submit({.target = "/health", .headers = {{"host", host}}})).status, 200u) << host;
    }
}

TEST_F(RoutesTest, ListedHostsAreAnsweredBesideLoopbackOnes) {
    start({.server_yaml = "  allowed-hosts: [proxy.internal]\n"});
    for (const auto& [host, status] : {std::pair{"proxy.internal:8080", 200u}, std::pair{"localhost", 200u},
                                       std::pair{"other.internal", 403u}}) {
        TestClient client(proxy_->port());
        auto response = client.exchange({.target = "/health", .headers = {{"Host", host}}});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, status) << host;
    }
}

}  // namespace
}  // namespace quellbox::testing
