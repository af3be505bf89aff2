#include "http_client/url.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

#include "http/host_port.hpp"
#include "types/ascii_case.hpp"

namespace quellbox::http {

std::string Url::authority() const { return bracketed_host(host) + ":" + std::to_string(port); }

std::string Url::host_header() const {
    if (port != (tls ? 443 : 80)) return authority();
    return bracketed_host(host);
}

namespace {

namespace urls = boost::urls;

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Host names as resolvers take them: letters, digits and "-._", with "%" for a zone id.
bool is_domain_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '%';
}

// Where the authority lies: after "scheme://", up to the path, query or fragment; npos without "://".
struct AuthoritySpan {
    std::size_t begin = std::string_view::npos, end = std::string_view::npos;
};

AuthoritySpan authority_span(std::string_view text) {
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    const std::size_t begin = scheme_end + 3;
    return {begin, std::min(text.find_first_of("/?#", begin), text.size())};
}

// What is wrong with a text that is no URL by RFC 3986, named by the part that fails.
std::string malformed(std::string_view text) {
    const AuthoritySpan span = authority_span(text);
    if (span.begin == std::string_view::npos) return "relative URL without a base";
    std::string_view authority = text.substr(span.begin, span.end - span.begin);
    if (urls::parse_authority(authority)) return "invalid character in path or query";
    authority.remove_prefix(std::min(authority.rfind('@') + 1, authority.size()));
    if (authority.starts_with('[')) return "invalid IPv6 address";
    const std::optional<HostPort> split = split_host_port(authority);
    if (!split || (split->port && std::ranges::all_of(split->host, is_domain_character)))
        return "invalid port number";
    return "invalid domain character";
}

// Boost.URL 1.81 reads no zone id in an IPv6 host ("[fe80::1%lo]"): the zone is set aside for the
// parse (returned, with its "%") and put back on the host afterwards.
std::string set_zone_aside(std::string& text) {
    const AuthoritySpan span = authority_span(text);
    if (span.begin == std::string::npos) return {};
    const std::size_t open = text.find('[', span.begin);
    const std::size_t close = text.find(']', span.begin);
    const std::size_t percent = text.find('%', span.begin);
    if (open >= span.end || close >= span.end || percent < open || percent > close) return {};
    std::string zone = text.substr(percent, close - percent);
    text.erase(percent, close - percent);
    return zone;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
    if (std::ranges::any_of(text, is_control))
        return std::unexpected(std::string("control character in URL"));
    std::string without_zone(text);
    const std::string zone = set_zone_aside(without_zone);
    const urls::result<urls::url_view> parsed = urls::parse_uri(without_zone);
    if (!parsed) return std::unexpected(malformed(text));
    const urls::url_view& view = *parsed;
    if (!view.has_authority()) return std::unexpected(std::string("relative URL without a base"));
    Url url;
    if (view.scheme_id() == urls::scheme::https) {
        url.tls = true;
    } else if (view.scheme_id() != urls::scheme::http) {
        return std::unexpected("unsupported URL scheme \"" + std::string(view.scheme()) + "\"");
    }
    // A port that is no number can end the authority early, leaving the rest as a path without "/".
    const std::string_view path = view.encoded_path();
    if (!path.empty() && !path.starts_with('/')) return std::unexpected(std::string("invalid port number"));
    url.target = path.empty() ? "/" : std::string(path);
    if (view.has_query()) url.target += "?" + std::string(view.encoded_query());

    switch (view.host_type()) {
        case urls::host_type::ipv6:
            url.host = std::string(view.encoded_host_address()) + zone;
            break;
        case urls::host_type::ipvfuture:
            return std::unexpected(std::string("invalid IPv6 address"));
        default: {
            const std::string_view host = view.encoded_host();
            if (host.empty()) return std::unexpected(std::string("empty host"));
            if (!std::ranges::all_of(host, is_domain_character)) {
                return std::unexpected(std::string("invalid domain character"));
            }
            url.host = host;
        }
    }
    std::ranges::transform(url.host, url.host.begin(), types::ascii_lower);

    url.port = url.tls ? 443 : 80;
    if (const std::string_view port = view.port(); !port.empty()) {
        const std::optional<std::uint16_t> number = parse_port(port);
        if (!number) return std::unexpected(std::string("invalid port number"));
        url.port = *number;
    }
    url.has_userinfo = !view.encoded_userinfo().empty();
    url.user = view.user();
    url.password = view.password();
    return url;
}

std::string redacted_url(std::string_view text) {
    const std::size_t scheme_end = text.find("://");
    const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t authority_end = std::min(text.find_first_of("/?#", authority), text.size());
    const std::size_t at = text.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(text);
    std::string shown(text.substr(0, authority));
    shown += "***";
    shown += text.substr(at);
    return shown;
}

}  // namespace quellbox::http
