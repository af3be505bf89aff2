#include "http_server/protocol_detection.hpp"

#include <algorithm>

namespace quellbox::http {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

std::optional<WireProtocol> detect_protocol(std::string_view received) {
    const std::size_t compared = std::min(received.size(), kPreface.size());
    if (received.substr(0, compared) != kPreface.substr(0, compared)) return WireProtocol::Http1;
    if (received.size() >= kPreface.size()) return WireProtocol::Http2;
    return std::nullopt;
}

}  // namespace quellbox::http
