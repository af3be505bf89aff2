// The small rules of the server: bind addresses, content types, the authorization and bypass headers,
// the upstream host of the probe.
#include <gtest/gtest.h>

#include "server/bind_address.hpp"
#include "server/chat_handler.hpp"
#include "server/chat_request.hpp"
#include "server/upstream_probe.hpp"

namespace quellbox::server {
namespace {

TEST(BindAddressTest, AcceptsIpAndPortOnly) {
    struct Case {
        std::string text;
        bool ok;
        std::string shown;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1:8080"},
        {"0.0.0.0:9000", true, "0.0.0.0:9000"},
        {"[::1]:8080", true, "[::1]:8080"},
        {"[::]:0", true, "[::]:0"},
        {"localhost:8080", false, ""},
        {"127.0.0.1", false, ""},
        {"127.0.0.1:", false, ""},
        {"127.0.0.1:65536", false, ""},
        {"127.0.0.1:-1", false, ""},
        {"127.0.0.1:+80", false, ""},
        {"::1:8080", false, ""},
        {"[::1]8080", false, ""},
        {" 127.0.0.1:8080", false, ""},
        {" ", false, ""},
        {"256.0.0.1:80", false, ""},
    };
    for (const Case& c : cases) {
        auto parsed = parse_bind_address(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(parsed->to_string(), c.shown);
        } else {
            EXPECT_EQ(parsed.error(), "invalid socket address syntax");
        }
    }
}

TEST(ContentTypeTest, JsonMediaTypesOnly) {
    struct Case {
        std::string value;
        bool json;
    };
    const Case cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/vnd.api+json", true},
        {"application/problem+json;charset=utf-8", true},
        {"text/json", false},
        {"application/json5", false},
        {"application/+json", false},
        {"text/plain", false},
        {"", false},
        {"application", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

TEST(HeaderRulesTest, AuthorizationNeedsVisibleAsciiOrTabs) {
    EXPECT_EQ(authorization_value({{"Authorization", "Bearer sk-1\t"}}), "Bearer sk-1\t");
    EXPECT_EQ(authorization_value({{"authorization", "Bearer s\xc3\xa9"}}), std::nullopt);
    EXPECT_EQ(authorization_value({{"authorization", "a"}, {"authorization", "b"}}), "a");
    EXPECT_EQ(authorization_value({}), std::nullopt);
}

TEST(HeaderRulesTest, BypassIsExactlyTrueInAnyAsciiCase) {
    struct Case {
        std::string value;
        bool bypass;
    };
    const Case cases[] = {{"true", true},   {"TRUE", true},   {"True", true},   {"1", false}, {"yes", false},
                          {" true", false}, {"true ", false}, {"truee", false}, {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(bypass_requested({{"X-Quellbox-Bypass", c.value}}), c.bypass) << c.value;
    EXPECT_FALSE(bypass_requested({}));
    EXPECT_FALSE(bypass_requested({{"x-quellbox-bypass", "no"}, {"x-quellbox-bypass", "true"}}));
}

TEST(UpstreamHostTest, StripsSchemesAndPath) {
    EXPECT_EQ(upstream_host("https://user:secret@api.example.com/v1"), "api.example.com");
    EXPECT_EQ(upstream_host("https://api.example.com/v1"), "api.example.com");
    EXPECT_EQ(upstream_host("http://127.0.0.1:9/v1/"), "127.0.0.1:9");
    EXPECT_EQ(upstream_host("https://https://http://h"), "h");
    EXPECT_EQ(upstream_host("http://https://h/x"), "https:");
    EXPECT_EQ(upstream_host("plainhost"), "plainhost");
}

}  // namespace
}  // namespace quellbox::server
