// cache.backend as written by hand: the store on the workstation, or a Redis server's address with its
// optional parts filled in; anything else names what is wrong.
#include "config/cache_backend.hpp"

#include <gtest/gtest.h>

namespace quellbox::config {
namespace {

// An empty refusal means the text is accepted. An accepted text without an address stands for the
// store on the workstation.
struct BackendCase {
    std::string name;
    std::string text;
    std::optional<RedisAddress> redis;  // when the text is accepted
    std::string refusal;                // otherwise, a part of the reason
};

// GoogleTest finds this by argument-dependent look-up and prints the case's name instead of its
// raw bytes.
void PrintTo(const BackendCase& c, std::ostream* out) { *out << c.name; }

class ParsesCacheBackend : public ::testing::TestWithParam<BackendCase> {};

TEST_P(ParsesCacheBackend, IntoAnAddressOrAReason) {
    const BackendCase& c = GetParam();
    // There are three outcomes: an error, a value without an address, and a value with one. Errors
    // are matched by a fragment, so the wording around it may change.
    auto parsed = parse_cache_backend(c.text);
    if (!c.refusal.empty()) {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().find(c.refusal), std::string::npos) << parsed.error();
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.redis);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParsesCacheBackend,
    ::testing::Values(
        BackendCase{"Lmdb", "lmdb", std::nullopt, ""}, BackendCase{"Empty", "", std::nullopt, ""},
        BackendCase{"Full", "redis://cache.lan:6380/3", RedisAddress{"cache.lan", 6380, 3}, ""},
        BackendCase{"NoDatabase", "redis://127.0.0.1:6379", RedisAddress{"127.0.0.1", 6379, 0}, ""},
        BackendCase{"EmptyDatabase", "redis://127.0.0.1:6379/", RedisAddress{"127.0.0.1", 6379, 0}, ""},
        BackendCase{"NoPort", "redis://localhost/1", RedisAddress{"localhost", 6379, 1}, ""},
        BackendCase{"Ipv6", "redis://[::1]:7000/0", RedisAddress{"::1", 7000, 0}, ""},
        BackendCase{"OtherScheme", "rediss://x:1/0", std::nullopt, "unknown backend"},
        BackendCase{"NoHost", "redis://:6379/0", std::nullopt, "no host"},
        BackendCase{"PortZero", "redis://x:0/0", std::nullopt, "port"},
        BackendCase{"PortTooLarge", "redis://x:65536/0", std::nullopt, "port"},
        BackendCase{"EmptyPort", "redis://x:/0", std::nullopt, "port"},
        BackendCase{"DatabaseNotANumber", "redis://x:1/one", std::nullopt, "database"},
        BackendCase{"Credentials", "redis://secret@x/0", std::nullopt, "credentials"},
        BackendCase{"UnclosedBracket", "redis://[::1:7000", std::nullopt, "bracket"}),
    [](const auto& info) { return info.param.name; });

// Without brackets the colons of an IPv6 address would run into the one before the port. A name or
// IPv4 host gets none.
TEST(DescribesRedisAddress, WithBracketsAroundIpv6) {
    EXPECT_EQ(describe({"cache.lan", 6380, 3}), "cache.lan:6380/3");
    EXPECT_EQ(describe({"::1", 7000, 0}), "[::1]:7000/0");
}

}  // namespace
}  // namespace quellbox::config
