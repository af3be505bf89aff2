#pragma once
// The response cache's backend setting (`cache.backend`): "lmdb", the store on the workstation in
// cache-dir, or "redis://host[:port][/db]", a Redis server that several processes share. Pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quellbox::config {

struct RedisAddress {
    std::string host;
    std::uint16_t port = 6379;
    unsigned db = 0;

    bool operator==(const RedisAddress&) const = default;
};

// The Redis server the setting names, nothing for "lmdb" (or an empty setting), or why it is neither.
// An IPv6 host is written in brackets: "redis://[::1]:6379".
std::expected<std::optional<RedisAddress>, std::string> parse_cache_backend(std::string_view backend);

// "host:port/db", for log lines.
std::string describe(const RedisAddress& address);

}  // namespace quellbox::config
