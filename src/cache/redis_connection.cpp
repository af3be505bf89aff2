#include "cache/redis_connection.hpp"

#include <hiredis/hiredis.h>

#include <cerrno>

namespace quellbox::cache {
namespace {

timeval as_timeval(std::chrono::milliseconds duration) {
    // Whole seconds and the remaining milliseconds as microseconds: 1500 ms gives 1 s and 500000
    // us.
    return {.tv_sec = static_cast<time_t>(duration.count() / 1000),
            .tv_usec = static_cast<suseconds_t>(duration.count() % 1000 * 1000)};
}

RedisReply convert(const redisReply& reply) {
    RedisReply out;
    switch (reply.type) {
        case REDIS_REPLY_INTEGER:
            out.kind = RedisReply::Kind::Integer;
            out.integer = reply.integer;
            break;
        case REDIS_REPLY_STRING:
            out.kind = RedisReply::Kind::String;
            break;
        case REDIS_REPLY_STATUS:
            out.kind = RedisReply::Kind::Status;
            break;
        case REDIS_REPLY_ERROR:
            out.kind = RedisReply::Kind::Error;
            break;
        case REDIS_REPLY_ARRAY:
            out.kind = RedisReply::Kind::Array;
            out.elements.reserve(reply.elements);
            for (std::size_t i = 0; i < reply.elements; ++i)
                out.elements.push_back(convert(*reply.element[i]));
            break;
        default:
            break;
    }
    if (reply.str) out.text.assign(reply.str, reply.len);
    return out;
}

}  // namespace

void RedisConnection::Free::operator()(redisContext* context) const { redisFree(context); }

RedisConnection::RedisConnection(std::unique_ptr<redisContext, Free> context)
    : context_(std::move(context)) {}
RedisConnection::~RedisConnection() = default;
RedisConnection::RedisConnection(RedisConnection&&) noexcept = default;
RedisConnection& RedisConnection::operator=(RedisConnection&&) noexcept = default;

std::expected<RedisConnection, std::string> RedisConnection::open(const config::RedisAddress& address,
                                                                  RedisTimeouts timeouts) {
    std::unique_ptr<redisContext, Free> context(
        redisConnectWithTimeout(address.host.c_str(), address.port, as_timeval(timeouts.connect)));
    // hiredis gives null when it cannot allocate a context; a failed connect gives a context with
    // `err` set.
    if (!context) return std::unexpected("out of memory");
    if (context->err) return std::unexpected(std::string(context->errstr));
    if (redisSetTimeout(context.get(), as_timeval(timeouts.reply)) != REDIS_OK) {
        return std::unexpected(std::string(context->errstr));
    }
    RedisConnection connection(std::move(context));
    if (address.db != 0) {
        // A RedisCommand holds views, so the string must live until run() returns.
        const std::string db = std::to_string(address.db);
        const RedisCommand select{"SELECT", db};
        auto replies = connection.run({&select, 1});
        if (!replies) return std::unexpected(std::move(replies.error()));
        // run() counts a refused SELECT as a reply, so it is checked here; otherwise the
        // connection would go on in database 0.
        if (replies->front().kind == RedisReply::Kind::Error) return std::unexpected(replies->front().text);
    }
    return connection;
}

std::expected<std::vector<RedisReply>, std::string> RedisConnection::run(
    std::span<const RedisCommand> commands) {
    redisContext* context = context_.get();
    if (context->err) return std::unexpected(std::string(context->errstr));
    std::vector<const char*> arguments;
    std::vector<std::size_t> lengths;
    for (const RedisCommand& command : commands) {
        arguments.clear();
        lengths.clear();
        for (std::string_view argument : command) {
            arguments.push_back(argument.data());
            lengths.push_back(argument.size());
        }
        if (redisAppendCommandArgv(context, static_cast<int>(arguments.size()), arguments.data(),
                                   lengths.data()) != REDIS_OK) {
            return std::unexpected(std::string(context->errstr));
        }
    }
    std::vector<RedisReply> replies;
    replies.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        void* raw = nullptr;
        if (redisGetReply(context, &raw) != REDIS_OK || !raw) {
            // hiredis reports the reply time-out as the socket's EAGAIN.
            if (context->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return std::unexpected("no reply in time");
            }
            return std::unexpected(context->errstr[0] ? std::string(context->errstr) : "no reply");
        }
        std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw), &freeReplyObject);
        replies.push_back(convert(*reply));
    }
    return replies;
}

}  // namespace quellbox::cache
