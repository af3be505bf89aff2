// Hostile and odd input fed to the running proxy: each request gets a correct answer, its standard
// error status or a closed connection; other connections go on being served, and nothing stays held.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "server/exposition_parser.hpp"
#include "server/proxy_fixture.hpp"

namespace quellbox::testing {
namespace {

using namespace std::string_literals;

// The descriptors this process holds: those of the in-process proxy among them. Test clients and
// mock servers hold none between requests, so what stays above the idle count is the proxy's.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Writes one chunk with its size in hex, so ten bytes start with `a`. The body stays open until
// the caller adds `0\r\n\r\n`; an empty `body` would itself come out as that end.
std::string chunked(std::string_view body) {
    std::ostringstream out;
    out << std::hex << body.size() << "\r\n" << body << "\r\n";
    return out.str();
}

const std::string kChat = R"({"model":"remote-model","messages":[{"role":"user","content":"hi"}]})";

void expect_health_answered(std::uint16_t port) {
    TestClient client(port);
    const auto response = client.exchange({.target = "/health"});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
}

using HostileInputTest = ProxyFixture;

// An empty `statuses` means that no answer is read, as for a request whose body never ends. When
// `closed` is false the test does not check whether the connection stays open.
struct BadInputCase {
    std::string name;
    std::string bytes;
    std::vector<unsigned> statuses;  // the answers, in order
    bool closed;                     // the proxy closes the connection after them
};

void PrintTo(const BadInputCase& c, std::ostream* out) { *out << c.name; }

class BadInput : public ProxyFixture, public ::testing::WithParamInterface<BadInputCase> {
  protected:
    // Waits until the proxy holds no more descriptors than `idle`; false after a generous limit.
    bool descriptors_back_to(std::size_t idle) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (open_descriptors() > idle) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

TEST_P(BadInput, IsAnsweredOrClosedWhileOthersAreServed) {
    const BadInputCase& c = GetParam();
    start();
    expect_health_answered(proxy_->port());
    const std::size_t idle = open_descriptors();

    TestClient client(proxy_->port());
    ASSERT_TRUE(client.send(c.bytes));
    for (unsigned status : c.statuses) {
        const auto response = client.read_response();
        ASSERT_TRUE(response) << "answer " << status;
        EXPECT_EQ(response->status, status);
    }
    if (c.closed) {
        EXPECT_TRUE(client.wait_closed());
    }

    // Whatever this connection still waits for, a new one is served meanwhile.
    expect_health_answered(proxy_->port());
    client.close();
    EXPECT_TRUE(descriptors_back_to(idle)) << open_descriptors() << " open, " << idle << " when idle";
}

// `field` must bring its own line end; the last CRLF closes the head.
std::string many_headers(std::size_t count, std::string_view field) {
    std::string head = "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    for (std::size_t i = 0; i < count; ++i) head += field;
    return head + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, BadInput,
    ::testing::Values(
        BadInputCase{"TenThousandShortHeaders", many_headers(10'000, "a:\r\n"), {200}, false},
        BadInputCase{
            "TenThousandHeadersOverTheLimit", many_headers(10'000, "x-header: value\r\n"), {431}, true},
        BadInputCase{"OneMegabyteHeaderLine",
                     "GET /health HTTP/1.1\r\nx-big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
                     {431},
                     true},
        BadInputCase{
            "BodyThatStopsHalfwayAndHangs",
            "POST /v1/chat/completions HTTP/1.1\r\ncontent-type: application/json\r\ncontent-length: " +
                std::to_string(kChat.size()) + "\r\n\r\n" + kChat.substr(0, kChat.size() / 2),
            {},
            false},
        BadInputCase{"ChunkedBodyThatStopsHalfwayAndHangs",
                     "POST /v1/chat/completions HTTP/1.1\r\ncontent-type: application/json\r\n"
                     "transfer-encoding: chunked\r\n\r\n" +
                         chunked(kChat.substr(0, 10)),
                     {},
                     false},
        BadInputCase{
            "Pipelined",
            "GET /health HTTP/1.1\r\n\r\nGET /v1/models HTTP/1.1\r\n\r\nGET /nowhere HTTP/1.1\r\n\r\n",
            {200, 200, 404},
            false},
        BadInputCase{"Http10WithoutHost", "GET /health HTTP/1.0\r\n\r\n", {200}, true},
        BadInputCase{
            "AbsoluteFormTarget", "GET http://proxy.example:1234/health HTTP/1.1\r\n\r\n", {200}, false},
        BadInputCase{
            "TransferEncodingWithContentLength",
            "POST /v1/chat/completions HTTP/1.1\r\ncontent-type: application/json\r\ncontent-length: 5\r\n"
            "transfer-encoding: chunked\r\n\r\n" +
                chunked(kChat) + "0\r\n\r\n",
            {400},
            true},
        // Folded lines are joined with a space, one of the two answers the standard allows.
        BadInputCase{
            "ObsoleteLineFolding", "GET /health HTTP/1.1\r\nx-folded: one\r\n two\r\n\r\n", {200}, false},
        BadInputCase{"NulInHeaderValue", "GET /health HTTP/1.1\r\nx-a: a\0b\r\n\r\n"s, {400}, true},
        BadInputCase{"ChunkExtensionWithoutEnd",
                     "POST /v1/chat/completions HTTP/1.1\r\ncontent-type: application/json\r\n"
                     "transfer-encoding: chunked\r\n\r\n1;" +
                         std::string(3 << 20, 'a'),
                     {400},
                     true},
        BadInputCase{"TransferEncodingNotEndingInChunked",
                     "POST /v1/chat/completions HTTP/1.1\r\ncontent-type: application/json\r\n"
                     "transfer-encoding: gzip\r\n\r\nGET /health HTTP/1.1\r\n\r\n",
                     {400},
                     true}),
    [](const auto& info) { return info.param.name; });

// Two connections fill the limit, three more are turned away, and the metrics must then read 3
// refused and 2 open.
TEST_F(HostileInputTest, ConnectionsBeyondMaxConnectionsAreClosedAndCountedInMetrics) {
    start({.server_yaml = "  max-connections: 2\n"});
    TestClient kept(proxy_->port());
    TestClient other(proxy_->port());
    // A connect can succeed in the kernel before the proxy has accepted it. A full exchange on
    // both makes certain that they hold the two places before the others arrive.
    ASSERT_TRUE(kept.exchange({.target = "/health"}));
    ASSERT_TRUE(other.exchange({.target = "/health"}));

    for (int i = 0; i < 3; ++i) {
        TestClient beyond(proxy_->port());
        EXPECT_TRUE(beyond.wait_closed());
    }

    // The scrape has to go over a connection that is already held, since a new one would be
    // refused and would raise the count to 4.
    const auto scrape = kept.exchange({.target = "/metrics"});
    ASSERT_TRUE(scrape);
    const auto metrics = parse_exposition(scrape->body);
    ASSERT_TRUE(metrics) << metrics.error();
    EXPECT_EQ(metrics->value("quellbox_refused_connections_total"), 3);
    EXPECT_EQ(metrics->value("quellbox_open_connections"), 2);
}

// Fields in the trailer of a chunked body come after the request was judged by its headers: they must
// not add credentials or switches that no check saw.
TEST_F(HostileInputTest, TrailerFieldsDoNotBecomeHeaders) {
    upstream_replies([](const RecordedRequest&) {
        return MockReply::full(200, R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})",
                               {{"content-type", "application/json"}});
    });
    start();
    TestClient client(proxy_->port());
    ASSERT_TRUE(client.send(
        "POST /v1/chat/completions HTTP/1.1\r\ncontent-type: application/json\r\n"
        "transfer-encoding: chunked\r\n\r\n" +
        chunked(kChat) + "0\r\nauthorization: Bearer from-the-trailer\r\nx-quellbox-bypass: true\r\n\r\n"));
    const auto response = client.read_response();
    ASSERT_TRUE(response);

    ASSERT_TRUE(upstream_.wait_for_requests(1));
    EXPECT_FALSE(upstream_.requests()[0].header("authorization").has_value());
    EXPECT_TRUE(proxy_->wait_for_output(
        "Chat completion request: model=remote-model, messages=1, stream=false, bypass=false"));
}

TEST_F(HostileInputTest, ContentTypeOnlyInTheTrailerIsMissing) {
    start();
    TestClient client(proxy_->port());
    ASSERT_TRUE(client.send("POST /v1/chat/completions HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n" +
                            chunked(kChat) + "0\r\ncontent-type: application/json\r\n\r\n"));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 415u);
    // The refusal comes from the proxy alone; nothing was sent upstream.
    EXPECT_EQ(upstream_.requests().size(), 0u);
}

// A model name is the client's text: a line feed in it must not start a line that reads as the proxy's.
TEST_F(HostileInputTest, ClientTextCannotForgeLogLines) {
    start();
    const std::string forged = "2026-01-01T00:00:00.000000Z ERROR quellbox::server: forged";
    post_chat(R"({"model":"m\n)" + forged + R"(\u001b[2J","messages":[{"role":"user","content":"hi"}]})");

    ASSERT_TRUE(
        proxy_->wait_for_output("Chat completion request: model=m\\n" + forged + "\\u{1b}[2J, messages=1"));
    std::istringstream lines(proxy_->output());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.starts_with(forged)) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace quellbox::testing
