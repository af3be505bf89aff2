#include "http_client/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "http/headers.hpp"
#include "types/ascii_case.hpp"

namespace quellbox::http {

std::string Url::authority() const {
    bool ipv6 = host.find(':') != std::string::npos;
    std::string text = ipv6 ? "[" + host + "]" : host;
    return text + ":" + std::to_string(port);
}

std::string Url::host_header() const {
    if (port != (tls ? 443 : 80)) return authority();
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
    if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return std::unexpected(std::string("control character in URL"));
    }
    std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
        return std::unexpected(std::string("relative URL without a base"));
    }
    std::string_view scheme = text.substr(0, scheme_end);
    Url url;
    if (types::iequals(scheme, "https")) {
        url.tls = true;
    } else if (!types::iequals(scheme, "http")) {
        return std::unexpected("unsupported URL scheme \"" + std::string(scheme) + "\"");
    }
    std::string_view rest = text.substr(scheme_end + 3);
    if (std::size_t fragment = rest.find('#'); fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    std::size_t authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    url.target = target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);

    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        url.userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(std::string("invalid port number"));
            port = after.substr(1);
        }
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected(std::string("empty host"));
    bool host_ok = std::ranges::all_of(host, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == ':' ||
               c == '%';
    });
    if (!host_ok) return std::unexpected(std::string("invalid domain character"));
    url.host = std::string(host);
    std::ranges::transform(url.host, url.host.begin(), [](char c) { return std::tolower(static_cast<unsigned char>(c)); });

    url.port = url.tls ? 443 : 80;
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
            return std::unexpected(std::string("invalid port number"));
        }
        url.port = static_cast<std::uint16_t>(value);
    }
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
