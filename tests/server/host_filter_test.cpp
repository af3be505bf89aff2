// Which Host values the proxy answers, by where it listens and what is configured.
#include "server/host_filter.hpp"

#include <gtest/gtest.h>

namespace quellbox::server {
namespace {

// One row of the table: `bind_ip` and `allowed_hosts` build the filter, `host` is put to it,
// `allowed` is the answer expected. `name` becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct HostCase {
    std::string name;
    std::string bind_ip;
    std::vector<std::string> allowed_hosts;
    std::string host;
    bool allowed;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// HostCase; without it a failure would print the raw bytes of the row.
void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }

class HostFilterTest : public ::testing::TestWithParam<HostCase> {};

// The bare value and the same value inside a Host header must get the same answer. That holds for
// the empty string too: a Host field that is present but empty is refused on a loopback bind.
TEST_P(HostFilterTest, AllowsOnlyLoopbackOrListedHostsWhereItMust) {
    const HostCase& c = GetParam();
    const HostFilter filter(c.bind_ip, c.allowed_hosts);
    EXPECT_EQ(filter.allows(c.host), c.allowed) << c.host;
    EXPECT_EQ(filter.allows(http::Headers{{"Host", c.host}}), c.allowed) << c.host;
}

const std::vector<std::string> kNone;
const std::vector<std::string> kListed{"Proxy.Internal", "[FD00::1]", "10.0.0.5."};

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostFilterTest,
    ::testing::Values(HostCase{"Localhost", "127.0.0.1", kNone, "localhost", true},
                      HostCase{"LocalhostWithPortAndCase", "127.0.0.1", kNone, "LocalHost:8080", true},
                      HostCase{"LocalhostWithTrailingDot", "127.0.0.1", kNone, "localhost.:80", true},
                      HostCase{"NameUnderLocalhost", "127.0.0.1", kNone, "app.localhost:3000", true},
                      HostCase{"LoopbackV4", "127.0.0.1", kNone, "127.0.0.1:8080", true},
                      HostCase{"AnyOf127Slash8", "127.0.0.1", kNone, "127.1.2.3", true},
                      HostCase{"LoopbackV6", "::1", kNone, "[::1]:8080", true},
                      HostCase{"MappedLoopbackV4", "127.0.0.1", kNone, "[::ffff:127.0.0.1]", true},
                      HostCase{"EmptyPort", "127.0.0.1", kNone, "localhost:", true},
                      // The rebinding attack: the page's own name, pointed at 127.0.0.1.
                      HostCase{"ForeignName", "127.0.0.1", kNone, "attacker.example:8080", false},
                      HostCase{"NameEndingInLocalhostWithoutDot", "127.0.0.1", kNone, "evillocalhost", false},
                      HostCase{"LocalhostAsASubdomain", "127.0.0.1", kNone, "localhost.attacker.example",
                               false},
                      HostCase{"NonLoopbackAddress", "127.0.0.1", kNone, "192.168.1.10:8080", false},
                      HostCase{"AnyAddress", "127.0.0.1", kNone, "0.0.0.0:8080", false},
                      HostCase{"NonLoopbackV6", "::1", kNone, "[2001:db8::1]", false},
                      HostCase{"UnbracketedV6", "127.0.0.1", kNone, "::1", false},
                      HostCase{"PortThatIsNoNumber", "127.0.0.1", kNone, "localhost:80x", false},
                      HostCase{"UnclosedBracket", "127.0.0.1", kNone, "[::1", false},
                      HostCase{"Empty", "127.0.0.1", kNone, "", false},
                      HostCase{"ListedName", "127.0.0.1", kListed, "proxy.internal:8080", true},
                      HostCase{"ListedV6", "127.0.0.1", kListed, "[fd00::1]:8080", true},
                      HostCase{"ListedAddressWithoutItsDot", "127.0.0.1", kListed, "10.0.0.5", true},
                      HostCase{"LoopbackStillAllowedBesideTheList", "127.0.0.1", kListed, "localhost", true},
                      HostCase{"UnlistedName", "127.0.0.1", kListed, "other.internal", false},
                      HostCase{"SubdomainOfListedName", "127.0.0.1", kListed, "a.proxy.internal", false},
                      // Listening elsewhere the proxy is meant to be reached under other names.
                      HostCase{"AnyHostOnAWildcardBind", "0.0.0.0", kNone, "attacker.example", true},
                      HostCase{"AnyHostOnALanAddress", "192.168.1.10", kNone, "workstation.lan:8080", true},
                      HostCase{"ListAppliesOnAWildcardBind", "0.0.0.0", kListed, "attacker.example", false},
                      HostCase{"ListedOnAWildcardBind", "::", kListed, "proxy.internal", true}),
    [](const auto& info) { return info.param.name; });

TEST(HostFilter, EveryHostOfARequestMustPassAndNoHostAtAllIsAllowed) {
    const HostFilter filter("127.0.0.1", {});
    EXPECT_TRUE(filter.allows(http::Headers{}));
    EXPECT_TRUE(filter.allows(http::Headers{{"content-type", "application/json"}}));
    // The first field alone would pass, so the refusal shows that the second is judged as well,
    // and that field names match in any case.
    EXPECT_FALSE(filter.allows(http::Headers{{"host", "localhost"}, {"HOST", "attacker.example"}}));
    EXPECT_TRUE(filter.allows(http::Headers{{"host", "localhost"}, {"Host", "127.0.0.1:1"}}));
}

}  // namespace
}  // namespace quellbox::server
