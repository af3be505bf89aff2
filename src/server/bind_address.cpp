/*
 * Splits the text into host and port, checks both and keeps the host as text. Brackets choose
 * IPv6, anything else is taken as IPv4, and every failure gives the same message.
 */
#include "server/bind_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace quellbox::server {
namespace {

constexpr std::string_view kSyntaxError = "invalid socket address syntax";

bool parse_port(std::string_view text, std::uint16_t& port) {
    // Five characters hold at most 99999, so value can't overflow. Comparing end with the end of
    // the text refuses "80a", and the range check refuses 65536; port 0 is accepted.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

std::expected<http::SocketAddress, std::string> parse_bind_address(std::string_view text) {
    http::SocketAddress address;
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        // npos must be tested first, because npos + 1 wraps to 0. In "[::1]:8080" close is 4, so
        // the host is "::1" and the port starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::unexpected(std::string(kSyntaxError));
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        address.v6 = true;
    } else {
        std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected(std::string(kSyntaxError));
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }

    // inet_pton needs a terminated string, which a view doesn't promise. Its binary result in raw
    // is not used, only its verdict.
    std::string host_text(host);
    unsigned char raw[16];
    if (inet_pton(address.v6 ? AF_INET6 : AF_INET, host_text.c_str(), raw) != 1 ||
        !parse_port(port, address.port)) {
        return std::unexpected(std::string(kSyntaxError));
    }
    address.ip = std::move(host_text);
    return address;
}

}  // namespace quellbox::server
