// server.max-body-mb: the one limit on request bodies, the same on HTTP/1.1 and HTTP/2, exact at the
// byte.
#include <gtest/gtest.h>

#include "server/proxy_fixture.hpp"
#include "support/h2_client.hpp"

namespace quellbox::testing {
namespace {

const HeaderList kBypass = {{"content-type", "application/json"}, {"x-quellbox-bypass", "true"}};

// A bypassed chat request of exactly `size` bytes.
std::string chat_of_size(std::size_t size) {
    // Blanks after the closing brace are legal JSON, so padding changes the size and not the
    // meaning. The size must be at least that of the head, or the unsigned subtraction wraps
    // around.
    const std::string head = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    return head + std::string(size - head.size(), ' ');
}

struct BodyLimitCase {
    std::uint32_t megabytes;
    bool http2;
};

class BodyLimitTest : public ProxyFixture, public ::testing::WithParamInterface<BodyLimitCase> {
  protected:
    unsigned post(const std::string& body) {
        if (!GetParam().http2) return post_chat(body, kBypass).status;
        H2Client client(proxy_->port());
        return client
            .wait(client.submit(
                {.method = "POST", .target = "/v1/chat/completions", .headers = kBypass, .body = body}))
            .status;
    }
};

TEST_P(BodyLimitTest, IsTheConfiguredMebibytesExactly) {
    upstream_replies([](const RecordedRequest&) { return MockReply::full(200, R"({"id":"x"})"); });
    const std::uint32_t megabytes = GetParam().megabytes;
    start({.server_yaml = "  max-body-mb: " + std::to_string(megabytes) + "\n"});
    const std::size_t limit = std::size_t{megabytes} << 20;
    EXPECT_EQ(post(chat_of_size(limit)), 200u);
    EXPECT_EQ(post(chat_of_size(limit + 1)), 413u);
    EXPECT_EQ(upstream_.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, BodyLimitTest,
                         ::testing::Values(BodyLimitCase{2, false}, BodyLimitCase{5, false},
                                           BodyLimitCase{2, true}, BodyLimitCase{5, true}),
                         [](const ::testing::TestParamInfo<BodyLimitCase>& info) {
                             return std::string(info.param.http2 ? "Http2" : "Http1") + "_" +
                                    std::to_string(info.param.megabytes) + "MiB";
                         });

}  // namespace
}  // namespace quellbox::testing
