#include "http/host_port.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quellbox::http {
namespace {

struct SplitCase {
    const char* name;
    std::string_view text;
    bool valid;
    std::string_view host;
    bool bracketed;
    std::optional<std::string_view> port;
};

class SplitHostPortTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, SplitsOrRefuses) {
    const SplitCase& c = GetParam();
    const std::optional<HostPort> split = split_host_port(c.text);
    ASSERT_EQ(split.has_value(), c.valid);
    if (!split) return;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->bracketed, c.bracketed);
    EXPECT_EQ(split->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Authorities, SplitHostPortTest,
    ::testing::Values(SplitCase{"NameAlone", "example.com", true, "example.com", false, std::nullopt},
                      SplitCase{"NameAndPort", "127.0.0.1:8080", true, "127.0.0.1", false, "8080"},
                      SplitCase{"EmptyPort", "host:", true, "host", false, ""},
                      SplitCase{"BracketedAlone", "[::1]", true, "::1", true, std::nullopt},
                      SplitCase{"BracketedAndPort", "[::1]:443", true, "::1", true, "443"},
                      SplitCase{"UnbracketedIpv6", "::1:80", false, "", false, std::nullopt},
                      SplitCase{"OpenBracket", "[::1:80", false, "", false, std::nullopt},
                      SplitCase{"JunkAfterBracket", "[::1]x", false, "", false, std::nullopt},
                      SplitCase{"TwoPorts", "host:80:81", false, "", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParsePortTest, TakesDecimalDigitsUpTo65535) {
    EXPECT_EQ(parse_port("0"), 0);
    EXPECT_EQ(parse_port("65535"), 65535);
    for (std::string_view text : {"", "65536", "-1", "+80", " 80", "80 ", "8o"})
        EXPECT_FALSE(parse_port(text)) << text;
}

}  // namespace
}  // namespace quellbox::http
