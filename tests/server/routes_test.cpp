// The route table and the cross-origin policy: the routes called directly, built on a fake outbound
// client; what only a connection shows (broken requests, the Host of both protocols) on the proxy
// built in process.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "server/fake_client_routes.hpp"
#include "server/proxy_fixture.hpp"
#include "support/h2_client.hpp"

namespace quellbox::testing {
namespace {

// Starts the proxy and talks to it as a client over HTTP/1.1, and for the host checks over HTTP/2
// too, comparing status, headers and body. Each test calls start() first, since the clients need
// the port of proxy_, and asserts that a response came before reading it. Several tests end by
// reading requests_processed, which must still be 0 when no chat request was processed. kVary is
// compared as one string, so the order and spacing of its names count.
const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

void expect_cross_origin_headers(const RouteAnswer& answer) {
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
    EXPECT_EQ(answer.header("vary"), kVary);
}

class ReadOnlyRoute : public ::testing::TestWithParam<std::string> {};

TEST_P(ReadOnlyRoute, AnswersEveryMethodWithExactJson) {
    FakeClientRoutes routes;
    const std::string& method = GetParam();
    const std::string health = R"({"service":"quellbox","status":"healthy","version":"0.1.0"})";
    const std::string models =
        R"({"data":[{"created":1700000000,"id":"local-model","object":"model","owned_by":"quellbox"}],"object":"list"})";
    for (const auto& [path, body] : {std::pair{"/health", health}, std::pair{"/v1/models", models}}) {
        RouteAnswer answer = routes.call({.method = method, .target = path, .body = "ignored"});
        EXPECT_EQ(answer.status, 200u) << path;
        EXPECT_EQ(answer.body, body);
        EXPECT_EQ(answer.header("content-type"), "application/json");
        expect_cross_origin_headers(answer);
    }
    RouteAnswer answer = routes.call({.method = method, .target = "/stats"});
    EXPECT_EQ(answer.status, 200u);
    boost::json::value s = boost::json::parse(answer.body);
    EXPECT_EQ(s.at("requests_processed"), 0);
    EXPECT_EQ(s.at("upstream").as_string(), kUpstreamUrl);
    EXPECT_EQ(s.at("local_llm").as_string(), kLocalEndpoint);
    EXPECT_TRUE(routes.client().calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Methods, ReadOnlyRoute, ::testing::Values("GET", "POST", "PUT", "DELETE", "PATCH"));

class Preflight : public ::testing::TestWithParam<std::string> {};

TEST_P(Preflight, IsAnsweredByThePolicyAndNeverReachesAHandler) {
    FakeClientRoutes routes;
    RouteAnswer answer = routes.call(
        {.method = "OPTIONS",
         .target = GetParam(),
         .headers = {{"origin", "http://example.test"}, {"access-control-request-method", "POST"}}});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(answer.header("access-control-allow-headers"), "*");
    expect_cross_origin_headers(answer);
    EXPECT_EQ(routes.counter("requests_processed", ""), 0u);
    EXPECT_TRUE(routes.client().calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, Preflight, ::testing::Values("/v1/chat/completions", "/health", "/nowhere"));

class UnknownPath : public ::testing::TestWithParam<std::string> {};

TEST_P(UnknownPath, Is404WithEmptyBody) {
    FakeClientRoutes routes;
    RouteAnswer answer = routes.call({.method = "GET", .target = GetParam()});
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, "");
    expect_cross_origin_headers(answer);
}

INSTANTIATE_TEST_SUITE_P(Paths, UnknownPath,
                         ::testing::Values("/", "/health/", "/v1/chat", "/stats/x", "/v1/models/local"));

TEST(RoutesTest, GetOnTheChatPathReachesTheChatHandler) {
    FakeClientRoutes routes;
    RouteAnswer answer = routes.call({.method = "GET", .target = "/v1/chat/completions"});
    EXPECT_EQ(answer.status, 415u);
    EXPECT_EQ(answer.body, "Expected request with `Content-Type: application/json`");
}

// A page that points a name of its own at 127.0.0.1 (DNS rebinding) reaches the proxy with that name
// as its Host: it gets a 403, whatever it asks, and nothing runs.
const std::string kHostRefused =
    R"({"error":{"code":"FORBIDDEN_ERROR","message":"Host not allowed: list it in server.allowed-hosts"}})";

struct HostRequestCase {
    std::string method;
    std::string target;
};

const HostRequestCase kForeignHostRequests[] = {{"GET", "/stats"},
                                                {"POST", "/v1/chat/completions"},
                                                {"OPTIONS", "/v1/chat/completions"},
                                                {"GET", "/nowhere"}};

TEST(RoutesTest, ForeignHostIsRefusedWhateverTheRequest) {
    FakeClientRoutes routes;
    const std::string chat = R"({"model":"remote-model","messages":[{"role":"user","content":"hi"}]})";
    for (const auto& [method, target] : kForeignHostRequests) {
        RouteAnswer answer =
            routes.call({.method = method,
                         .target = target,
                         .headers = {{"Host", "attacker.example:8080"}, {"content-type", "application/json"}},
                         .body = chat});
        EXPECT_EQ(answer.status, 403u) << method << " " << target;
        EXPECT_EQ(answer.body, kHostRefused);
        EXPECT_EQ(answer.header("content-type"), "application/json");
        expect_cross_origin_headers(answer);
    }
    EXPECT_EQ(routes.counter("requests_processed", ""), 0u);
    EXPECT_TRUE(routes.client().calls().empty());
}

struct HostCase {
    std::string host;
    unsigned status;
};

TEST(RoutesTest, ListedAndLoopbackHostsAreAnsweredAndOthersRefused) {
    FakeClientRoutes routes({.server_yaml = "  allowed-hosts: [proxy.internal]\n"});
    const HostCase cases[] = {{"proxy.internal:8080", 200}, {"localhost", 200}, {"localhost:8080", 200},
                              {"127.0.0.1", 200},           {"[::1]:1", 200},   {"other.internal", 403}};
    for (const HostCase& c : cases) {
        EXPECT_EQ(routes.call({.target = "/health", .headers = {{"Host", c.host}}}).status, c.status)
            << c.host;
    }
}

// What only a connection shows.
class RoutesOnTheWireTest : public ProxyFixture {};

TEST_F(RoutesOnTheWireTest, BrokenRequestsCloseTheirConnectionAndServingGoesOn) {
    start();
    for (const std::string& raw :
         {std::string("BLAH\r\n\r\n"),
          std::string("GET / HTTP/1.1\r\nHost: x\r\nX: ") + std::string(200000, 'a') + "\r\n\r\n"}) {
        TestClient bad(proxy_->port());
        bad.send(raw);
        EXPECT_TRUE(bad.wait_closed());
    }
    {
        TestClient vanishing(proxy_->port());
        vanishing.send(
            "POST /v1/chat/completions HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
            "100\r\n\r\n{");
        vanishing.close();
    }
    TestClient client(proxy_->port());
    auto response = client.exchange({.method = "GET", .target = "/health"});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(counter("requests_processed", ""), 0u);
}

// The Host the filter reads, as each protocol carries it: the Host field of HTTP/1.1, the host (or
// :authority) of HTTP/2.
TEST_F(RoutesOnTheWireTest, ForeignHostIsRefusedOverBothProtocolsAndLoopbackHostsAreAnswered) {
    start();
    const std::string chat = R"({"model":"remote-model","messages":[{"role":"user","content":"hi"}]})";
    for (const auto& [method, target] : kForeignHostRequests) {
        TestClient client(proxy_->port());
        auto response =
            client.exchange({.method = method,
                             .target = target,
                             .headers = {{"Host", "attacker.example:" + std::to_string(proxy_->port())},
                                         {"content-type", "application/json"}},
                             .body = chat});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 403u) << method << " " << target;
        EXPECT_EQ(response->body, kHostRefused);

        H2Client h2(proxy_->port());
        const auto& refused = h2.wait(
            h2.submit({.method = method, .target = target, .headers = {{"host", "attacker.example"}}}));
        EXPECT_EQ(refused.status, 403u) << method << " " << target;
        EXPECT_EQ(refused.body, kHostRefused);
    }
    EXPECT_EQ(counter("requests_processed", ""), 0u);
    EXPECT_TRUE(upstream_.requests().empty());

    for (const std::string& host :
         {"localhost:" + std::to_string(proxy_->port()), std::string("127.0.0.1"), std::string("[::1]:1")}) {
        TestClient client(proxy_->port());
        auto response = client.exchange({.target = "/health", .headers = {{"Host", host}}});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200u) << host;
        H2Client h2(proxy_->port());
        EXPECT_EQ(h2.wait(h2.submit({.target = "/health", .headers = {{"host", host}}})).status, 200u)
            << host;
    }
}

}  // namespace
}  // namespace quellbox::testing
