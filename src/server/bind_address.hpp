#pragma once
// Parses the configured listening address: an IPv4 address and port ("127.0.0.1:8080") or a bracketed
// IPv6 address and port ("[::1]:8080"). Host names are not resolved.

#include <expected>
#include <string>
#include <string_view>

#include "http_server/server.hpp"

namespace quellbox::server {

// The address, or the parser's message ("invalid socket address syntax").
std::expected<http::SocketAddress, std::string> parse_bind_address(std::string_view text);

}  // namespace quellbox::server
