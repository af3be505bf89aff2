#pragma once
// HostFilter: which hosts a request may name (HTTP/1.1's Host, HTTP/2's :authority) to be answered.
// A web page can reach a service on the loopback address through a name of its own that it points
// at 127.0.0.1 (DNS rebinding); the browser then names that host, and treats the answers as its
// own. So when the proxy listens on a loopback address it answers only loopback names and addresses
// (localhost, *.localhost, 127.0.0.0/8, [::1], with any port) and the configured names; listening
// elsewhere it answers every host unless names are configured. A request that names no host at all
// comes from no browser and is answered; one that names several is answered only if each passes.
// Immutable; safe to share between threads.

#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"

namespace quellbox::server {

class HostFilter {
  public:
    // `bind_ip`: the listening address as text; `allowed_hosts`: names accepted besides the loopback
    // ones, compared without their port and without regard to case ("proxy.internal", "[fd00::1]").
    HostFilter(std::string_view bind_ip, const std::vector<std::string>& allowed_hosts);

    bool allows(const http::Headers& headers) const;
    // One Host value: "name", "name:port", "1.2.3.4:port", "[v6]:port".
    bool allows(std::string_view host) const;

  private:
    bool any_host_;
    std::vector<std::string> allowed_;  // lower case, no brackets, no trailing dot
};

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104, as text without brackets.
bool is_loopback_address(std::string_view ip);

}  // namespace quellbox::server
