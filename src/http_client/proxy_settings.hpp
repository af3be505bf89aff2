#pragma once
// ProxySettings: which HTTP proxy an outgoing call goes through, taken from the environment the way
// command-line HTTP clients take it. https URLs use `https_proxy` (or `HTTPS_PROXY`), http URLs use
// `http_proxy` (the upper-case form is not read for http, as it can be set by a web server's CGI
// environment). `no_proxy` (or `NO_PROXY`) lists hosts reached directly: "*" for all, host names that
// also cover their subdomains (a leading "." or "*." is ignored), IP addresses and IPv4 ranges in
// CIDR form. A proxy is an http:// URL or a bare "host:port", optionally with "user:password@".
// Plain values, no I/O; read once when a client is made.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/url.hpp"

namespace quellbox::http {

struct ProxyEndpoint {
    std::string host;
    std::uint16_t port = 0;
    // The value of a Proxy-Authorization header ("Basic ..."), empty when the proxy URL has no user.
    std::string authorization;
    // Set when the proxy's own URL cannot be used; calls through it then fail to connect with this.
    std::string unusable;
};

class ProxySettings {
  public:
    // The environment's settings (the variables named above).
    static ProxySettings from_environment();
    // From the values themselves (each empty when unset), as from_environment reads them.
    static ProxySettings from_values(std::string_view http_proxy, std::string_view https_proxy,
                                     std::string_view no_proxy);

    // The proxy for a call to this URL, or none for a direct connection.
    const ProxyEndpoint* proxy_for(const Url& url) const;

  private:
    // A no_proxy entry that is an address, or a range of them in CIDR form: parsed once, as it is
    // matched against the host of every call.
    struct AddressRange {
        bool v6 = false;
        std::array<unsigned char, 16> bytes{};
        unsigned bits = 0;  // how many leading bits of an address must be the same
    };
    static std::optional<AddressRange> parse_range(std::string_view entry);

    bool bypassed(std::string_view host) const;

    std::optional<ProxyEndpoint> http_;
    std::optional<ProxyEndpoint> https_;
    std::vector<std::string> no_proxy_;          // the entries, lower-case
    std::vector<AddressRange> no_proxy_ranges_;  // those of them that are addresses or ranges
};

}  // namespace quellbox::http
