#include "server/bind_address.hpp"

#include <arpa/inet.h>

#include "http/host_port.hpp"

namespace quellbox::server {

std::expected<http::SocketAddress, std::string> parse_bind_address(std::string_view text) {
    const auto syntax_error = [] { return std::unexpected(std::string("invalid socket address syntax")); };
    const std::optional<http::HostPort> split = http::split_host_port(text);
    const std::optional<std::uint16_t> port =
        split && split->port ? http::parse_port(*split->port) : std::nullopt;
    if (!port) return syntax_error();
    http::SocketAddress address{.ip = std::string(split->host), .port = *port, .v6 = split->bracketed};
    unsigned char raw[16];
    if (inet_pton(address.v6 ? AF_INET6 : AF_INET, address.ip.c_str(), raw) != 1) return syntax_error();
    return address;
}

}  // namespace quellbox::server
