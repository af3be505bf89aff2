#pragma once
// "host", "host:port", "[v6]" and "[v6]:port": the authority of a Host header, a probe target or a
// listening address. An IPv6 address must be bracketed, so an unbracketed host holds no colon.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellbox::http {

struct HostPort {
    std::string_view host;  // without brackets
    bool bracketed = false;
    std::optional<std::string_view> port;  // what follows the colon (perhaps nothing); none without one
};

// std::nullopt when a bracket is left open, something other than ":port" follows it, or an
// unbracketed host holds a colon.
std::optional<HostPort> split_host_port(std::string_view text);

// The host as an authority writes it: an IPv6 address, the only kind with a colon, in brackets.
std::string bracketed_host(std::string_view host);

// A port number: decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace quellbox::http
