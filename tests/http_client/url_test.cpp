#include "http_client/url.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "http_client/proxy_settings.hpp"

namespace quellbox::http {
namespace {

struct UrlCase {
    const char* text;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* host_header;
};

class ParseUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTest, SplitsTheUrl) {
    const UrlCase& c = GetParam();
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->host_header(), c.host_header);
}

INSTANTIATE_TEST_SUITE_P(
    Url, ParseUrlTest,
    ::testing::Values(UrlCase{"https://api.example.com/v1/chat/completions", true, "api.example.com", 443,
                              "/v1/chat/completions", "api.example.com"},
                      UrlCase{"HTTP://Local.Host:8081", false, "local.host", 8081, "/", "local.host:8081"},
                      UrlCase{"http://127.0.0.1:80/x?y=1#frag", false, "127.0.0.1", 80, "/x?y=1",
                              "127.0.0.1"},
                      UrlCase{"http://h?q", false, "h", 80, "/?q", "h"},
                      UrlCase{"https://user:pw@[::1]:8443/p", true, "::1", 8443, "/p", "[::1]:8443"}));

TEST(ParseUrlTest, RefusesWhatIsNotAnHttpUrl) {
    for (const char* text :
         {"not a url", "ftp://host/x", "http://", "http://host:99999/", "http://host:x/", "http://[::1/",
          "http://ho st/", "http://host/v1\r\nX-Injected: 1", "http://host/\t", "http://host/\x7f"}) {
        EXPECT_FALSE(parse_url(text)) << text;
    }
}

// The failure's text reaches the caller's error answer and the log, so each kind keeps its own.
TEST(ParseUrlTest, SaysWhatIsWrong) {
    const std::pair<const char*, const char*> cases[] = {
        {"not a url", "relative URL without a base"},
        {"http:no-authority", "relative URL without a base"},
        {"ftp://host/x", "unsupported URL scheme \"ftp\""},
        {"http://", "empty host"},
        {"http://host:99999/", "invalid port number"},
        {"http://host:x/", "invalid port number"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://ho st/", "invalid domain character"},
        {"http://host/v1\r\nX-Injected: 1", "control character in URL"},
    };
    for (const auto& [text, message] : cases) {
        const auto url = parse_url(text);
        ASSERT_FALSE(url) << text;
        EXPECT_EQ(url.error(), message) << text;
    }
}

TEST(ParseUrlTest, KeepsTheZoneOfALinkLocalAddress) {
    const auto url = parse_url("https://[fe80::1%lo]:8443/v1");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->host, "fe80::1%lo");
    EXPECT_EQ(url->host_header(), "[fe80::1%lo]:8443");
}

TEST(RedactedUrlTest, HidesOnlyTheUserPart) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:secret@api.example.com/v1", "https://***@api.example.com/v1"},
        {"http://token@127.0.0.1:8081/v1/chat/completions", "http://***@127.0.0.1:8081/v1/chat/completions"},
        {"https://a@b:c@[::1]:8443", "https://***@[::1]:8443"},        // the last @ ends the user part
        {"user:secret@proxy.example:3128", "***@proxy.example:3128"},  // a proxy given without scheme
        {"https://api.example.com/v1/@me?to=x@y",
         "https://api.example.com/v1/@me?to=x@y"},  // @ after the host
        {"https://api.example.com/v1", "https://api.example.com/v1"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(redacted_url(text), shown) << text;
}

struct ProxyCase {
    const char* url;
    const char* no_proxy;
    const char* proxy_host;  // empty: a direct connection
};

class ProxyForTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForTest, PicksTheProxyByScheme) {
    const ProxyCase& c = GetParam();
    auto settings = ProxySettings::from_values("plain-proxy:3128", "http://tls-proxy:8080", c.no_proxy);
    const ProxyEndpoint* proxy = settings.proxy_for(*parse_url(c.url));
    EXPECT_EQ(proxy ? proxy->host : "", c.proxy_host);
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyForTest,
                         ::testing::Values(ProxyCase{"https://api.example.com/", "", "tls-proxy"},
                                           ProxyCase{"http://api.example.com/", "", "plain-proxy"},
                                           ProxyCase{"https://api.example.com/", "example.com", ""},
                                           ProxyCase{"https://api.example.com/", ".example.com", ""},
                                           ProxyCase{"https://notexample.com/", "example.com", "tls-proxy"},
                                           ProxyCase{"https://10.1.2.3/", "10.0.0.0/8", ""},
                                           ProxyCase{"https://11.1.2.3/", "10.0.0.0/8", "tls-proxy"},
                                           ProxyCase{"http://[::1]:8081/", "::1", ""},
                                           ProxyCase{"https://anything/", " * ", ""}));

TEST(ProxySettingsTest, ProxyUserBecomesBasicAuthorization) {
    auto settings = ProxySettings::from_values("", "http://us%40er:p%3Ass@proxy:8080", "");
    const ProxyEndpoint* proxy = settings.proxy_for(*parse_url("https://x/"));
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->port, 8080);
    EXPECT_EQ(proxy->authorization, "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"
    EXPECT_TRUE(proxy->unusable.empty());
}

TEST(ProxySettingsTest, ProxyThatCannotBeUsedIsSaidSo) {
    auto settings = ProxySettings::from_values("", "https://secure-proxy:443", "");
    const ProxyEndpoint* proxy = settings.proxy_for(*parse_url("https://x/"));
    ASSERT_TRUE(proxy);
    EXPECT_FALSE(proxy->unusable.empty());
}

}  // namespace
}  // namespace quellbox::http
