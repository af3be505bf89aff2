#include "http_client/proxy_settings.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "http/headers.hpp"
#include "types/ascii_case.hpp"
#include "types/base64.hpp"

namespace quellbox::http {
namespace {

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

std::optional<ProxyEndpoint> parse_proxy(std::string_view value) {
    value = trim_ows(value);
    if (value.empty()) return std::nullopt;
    std::string text(value);
    if (text.find("://") == std::string::npos) text = "http://" + text;
    ProxyEndpoint endpoint;
    auto url = parse_url(text);
    if (!url) {
        endpoint.unusable = "invalid proxy URL: " + url.error();
    } else if (url->tls) {
        endpoint.unusable = "https proxies are not supported";
    } else {
        endpoint.host = url->host;
        endpoint.port = url->port;
        if (url->has_userinfo)
            endpoint.authorization = "Basic " + types::base64_encode(url->user + ":" + url->password);
    }
    return endpoint;
}

// Whether the first `bits` bits of the two addresses are the same.
bool same_leading_bits(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b,
                       unsigned bits) {
    for (unsigned bit = 0; bit < bits; ++bit) {
        unsigned mask = 0x80u >> (bit % 8);
        if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
    }
    return true;
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
    std::string_view https = environment("https_proxy");
    if (https.empty()) https = environment("HTTPS_PROXY");
    std::string_view no_proxy = environment("no_proxy");
    if (no_proxy.empty()) no_proxy = environment("NO_PROXY");
    return from_values(environment("http_proxy"), https, no_proxy);
}

ProxySettings ProxySettings::from_values(std::string_view http_proxy, std::string_view https_proxy,
                                         std::string_view no_proxy) {
    ProxySettings settings;
    settings.http_ = parse_proxy(http_proxy);
    settings.https_ = parse_proxy(https_proxy);
    while (!no_proxy.empty()) {
        std::size_t comma = no_proxy.find(',');
        std::string_view entry = trim_ows(no_proxy.substr(0, comma));
        no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
        if (entry.starts_with("*.")) entry.remove_prefix(2);
        if (entry.starts_with('.') && entry.size() > 1) entry.remove_prefix(1);
        if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
        if (entry.empty()) continue;
        std::string lowered = types::ascii_lowered(entry);
        if (auto range = parse_range(lowered)) settings.no_proxy_ranges_.push_back(*range);
        settings.no_proxy_.push_back(std::move(lowered));
    }
    return settings;
}

// "address" or "address/bits", IPv4 or IPv6; none for anything else.
std::optional<ProxySettings::AddressRange> ProxySettings::parse_range(std::string_view entry) {
    const std::size_t slash = entry.find('/');
    const std::string address(entry.substr(0, slash));
    AddressRange range;
    range.v6 = address.find(':') != std::string::npos;
    if (inet_pton(range.v6 ? AF_INET6 : AF_INET, address.c_str(), range.bytes.data()) != 1)
        return std::nullopt;
    const unsigned total = range.v6 ? 128 : 32;
    range.bits = total;
    if (slash != std::string_view::npos) {
        std::string_view count = entry.substr(slash + 1);
        auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), range.bits);
        if (ec != std::errc() || end != count.data() + count.size() || range.bits > total)
            return std::nullopt;
    }
    return range;
}

bool ProxySettings::bypassed(std::string_view host) const {
    for (const std::string& entry : no_proxy_) {
        if (entry == "*" || entry == host) return true;
        if (host.size() > entry.size() && host.ends_with(entry) &&
            host[host.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    if (no_proxy_ranges_.empty()) return false;
    // The host as an address of either family, parsed once for all the ranges.
    const std::string text(host);
    std::array<unsigned char, 16> v4{}, v6{};
    const bool is_v4 = inet_pton(AF_INET, text.c_str(), v4.data()) == 1;
    const bool is_v6 = inet_pton(AF_INET6, text.c_str(), v6.data()) == 1;
    for (const AddressRange& range : no_proxy_ranges_) {
        if (range.v6 ? !is_v6 : !is_v4) continue;
        if (same_leading_bits(range.bytes, range.v6 ? v6 : v4, range.bits)) return true;
    }
    return false;
}

const ProxyEndpoint* ProxySettings::proxy_for(const Url& url) const {
    const std::optional<ProxyEndpoint>& proxy = url.tls ? https_ : http_;
    if (!proxy || bypassed(url.host)) return nullptr;
    return &*proxy;
}

}  // namespace quellbox::http
