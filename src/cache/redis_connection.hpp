#pragma once
// RedisConnection: one blocking connection to a Redis server, with a time-out on connecting and on each
// reply, so that a server that is gone or stuck costs a caller a bounded wait. Commands are sent
// pipelined and their replies read in order. A connection whose network failed is not used again.
//
// Thread-safety: one thread at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/cache_backend.hpp"

struct redisContext;

namespace quellbox::cache {

// A command and its arguments, binary-safe.
using RedisCommand = std::vector<std::string_view>;

struct RedisReply {
    enum class Kind { Nil, Integer, String, Array, Status, Error };
    Kind kind = Kind::Nil;
    long long integer = 0;
    std::string text;  // of a string, a status or an error
    std::vector<RedisReply> elements;
};

struct RedisTimeouts {
    std::chrono::milliseconds connect{250};
    std::chrono::milliseconds reply{500};
};

class RedisConnection {
  public:
    // Connects and selects the address's database; the reason when either fails.
    static std::expected<RedisConnection, std::string> open(const config::RedisAddress& address,
                                                            RedisTimeouts timeouts);

    ~RedisConnection();
    RedisConnection(RedisConnection&&) noexcept;
    RedisConnection& operator=(RedisConnection&&) noexcept;

    // The replies to the commands, in order (an error reply among them is a reply); the reason when the
    // network failed or a reply did not come in time.
    std::expected<std::vector<RedisReply>, std::string> run(std::span<const RedisCommand> commands);

  private:
    struct Free {
        void operator()(redisContext* context) const;
    };
    explicit RedisConnection(std::unique_ptr<redisContext, Free> context);
    std::unique_ptr<redisContext, Free> context_;
};

}  // namespace quellbox::cache
