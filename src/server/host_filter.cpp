#include "server/host_filter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include "http/host_port.hpp"
#include "types/ascii_case.hpp"

namespace quellbox::server {
namespace {

// The name or address of a host as compared: lower case, brackets and one trailing dot removed.
std::string normalised(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.ends_with('.')) host.remove_suffix(1);
    return types::ascii_lowered(host);
}

// The host part of a Host value; nothing when the value is no host with an optional numeric port.
std::optional<std::string> host_part(std::string_view value) {
    const std::optional<http::HostPort> split = http::split_host_port(value);
    if (!split || split->host.empty()) return std::nullopt;
    const std::string_view port = split->port.value_or("");
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return normalised(split->host);
}

// The dot in the suffix matters: "app.localhost" matches, "notlocalhost" does not.
bool is_loopback_name(std::string_view name) { return name == "localhost" || name.ends_with(".localhost"); }

}  // namespace

bool is_loopback_address(std::string_view ip) {
    const std::string text(ip);
    std::array<unsigned char, 16> raw{};
    if (inet_pton(AF_INET, text.c_str(), raw.data()) == 1) return raw[0] == 127;
    if (inet_pton(AF_INET6, text.c_str(), raw.data()) != 1) return false;
    constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    constexpr std::array<unsigned char, 12> kMappedV4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return raw == kLoopback ||
           (std::equal(kMappedV4.begin(), kMappedV4.end(), raw.begin()) && raw[12] == 127);
}

// Both conditions are needed for any_host_: a single configured name turns filtering on for a
// non-loopback address too. `bind_ip` must come without brackets, as inet_pton reads it.
HostFilter::HostFilter(std::string_view bind_ip, const std::vector<std::string>& allowed_hosts)
    : any_host_(!is_loopback_address(bind_ip) && allowed_hosts.empty()) {
    for (const std::string& host : allowed_hosts) allowed_.push_back(normalised(host));
}

bool HostFilter::allows(const http::Headers& headers) const {
    if (any_host_) return true;
    for (const http::Header field : headers.fields()) {
        if (types::iequals(field.name, "host") && !allows(field.value)) return false;
    }
    return true;
}

bool HostFilter::allows(std::string_view value) const {
    if (any_host_) return true;
    const std::optional<std::string> host = host_part(value);
    if (!host) return false;
    return is_loopback_name(*host) || is_loopback_address(*host) ||
           std::ranges::find(allowed_, *host) != allowed_.end();
}

}  // namespace quellbox::server
