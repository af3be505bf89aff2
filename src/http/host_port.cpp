#include "http/host_port.hpp"

#include <charconv>

namespace quellbox::http {

std::optional<HostPort> split_host_port(std::string_view text) {
    HostPort split;
    std::string_view rest;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        split.host = text.substr(1, close - 1);
        split.bracketed = true;
        rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
    } else {
        const std::size_t colon = text.find(':');
        split.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (!rest.empty()) {
        split.port = rest.substr(1);
        if (split.port->find(':') != std::string_view::npos) return std::nullopt;
    }
    return split;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return port;
}

std::string bracketed_host(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return std::string(host);
    std::string bracketed;
    bracketed.reserve(host.size() + 2);
    bracketed += '[';
    bracketed += host;
    bracketed += ']';
    return bracketed;
}

}  // namespace quellbox::http
