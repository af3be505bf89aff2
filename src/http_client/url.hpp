#pragma once
// Url: the parts of an absolute http or https URL that an outgoing call needs. parse_url accepts
// "scheme://[userinfo@]host[:port][/path][?query]" as RFC 3986 spells it (Boost.URL reads it), with the
// schemes http and https (any case), a host name, an IPv4 address or a bracketed IPv6 address; the
// fragment is dropped. Control bytes are refused anywhere, as they would end up in a request line.
// Plain functions, no I/O.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quellbox::http {

struct Url {
    bool tls = false;
    std::string host;  // without brackets for IPv6
    std::uint16_t port = 0;
    std::string target;         // path and query, at least "/"
    bool has_userinfo = false;  // a non-empty "user[:password]@" part
    std::string user;           // percent-decoded
    std::string password;       // percent-decoded, empty when none

    // "host:port", with brackets around an IPv6 host: the Host header and the CONNECT target.
    std::string authority() const;
    // The Host header's value: the authority, without the port when it is the scheme's default.
    std::string host_header() const;
};

// Fails with a short message saying what is wrong.
std::expected<Url, std::string> parse_url(std::string_view text);

// The URL as it may be shown (in answers, statistics, log lines): a "user:password@" part before the
// host becomes "***@"; anything else is left as written, also when the text is no valid URL.
std::string redacted_url(std::string_view text);

}  // namespace quellbox::http
