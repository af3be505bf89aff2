#include "config/cache_backend.hpp"

#include <charconv>

namespace quellbox::config {
namespace {

// The whole text has to be the number: "63x", "-1" for an unsigned type and "70000" for 16 bits
// all give nothing.
template <class Number>
std::optional<Number> read_number(std::string_view text) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::expected<std::optional<RedisAddress>, std::string> parse_cache_backend(std::string_view backend) {
    if (backend.empty() || backend == "lmdb") return std::nullopt;
    constexpr std::string_view kScheme = "redis://";
    const auto refuse = [&](std::string_view why) {
        return std::unexpected("cache.backend must be \"lmdb\" or \"redis://host:port/db\": " +
                               std::string(why));
    };
    if (!backend.starts_with(kScheme)) return refuse("unknown backend");
    std::string_view rest = backend.substr(kScheme.size());
    RedisAddress address;

    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view db = rest.substr(slash + 1);
        if (!db.empty()) {
            const auto number = read_number<unsigned>(db);
            if (!number) return refuse("the database is not a number");
            address.db = *number;
        }
        rest = rest.substr(0, slash);
    }
    std::string_view port;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return refuse("unclosed bracket");
        address.host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return refuse("text after the host");
        if (!after.empty()) port = after.substr(1);
    } else {
        const std::size_t colon = rest.find(':');
        address.host = rest.substr(0, colon);
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
        if (address.host.find('@') != std::string::npos) return refuse("credentials are not supported");
    }
    if (address.host.empty()) return refuse("no host");
    if (!port.empty() || rest.ends_with(':')) {
        const auto number = read_number<std::uint16_t>(port);
        if (!number || *number == 0) return refuse("the port is not a number from 1 to 65535");
        address.port = *number;
    }
    return address;
}

std::string describe(const RedisAddress& address) {
    // Only an IPv6 host contains a colon; it gets its brackets back, as in "[::1]:6379/0".
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port) + "/" +
           std::to_string(address.db);
}

}  // namespace quellbox::config
