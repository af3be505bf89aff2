// The client of a multi-loop runtime: one curl-driven client per loop, chosen by the loop a call is made on.

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/client.hpp"

namespace quellbox::http {
namespace {

namespace asio = boost::asio;

// The context's address identifies the loop, so executors of one loop match even when their other
// properties differ.
const asio::execution_context* context_of(const Executor& executor) {
    return &asio::query(executor, asio::execution::context);
}

class LoopLocalClient final : public OutboundClient {
public:
    struct Member {
        const asio::execution_context* loop;
        std::shared_ptr<OutboundClient> client;
    };

    explicit LoopLocalClient(std::vector<Member> members) : members_(std::move(members)) {}

    Task<std::expected<std::unique_ptr<ResponseStream>, error::HttpFailure>> post(OutboundRequest request) override {
        const asio::execution_context* loop = context_of(co_await asio::this_coro::executor);
        // A call from a loop outside the list falls back to the first client, so there must be at
        // least one member.
        OutboundClient* chosen = members_.front().client.get();
        for (const Member& member : members_) {
            if (member.loop == loop) chosen = member.client.get();
        }
        co_return co_await chosen->post(std::move(request));
    }

    std::size_t buffered_bytes() const override {
        std::size_t total = 0;
        for (const Member& member : members_) total += member.client->buffered_bytes();
        return total;
    }

private:
    std::vector<Member> members_;
};

}  // namespace

std::expected<std::shared_ptr<OutboundClient>, std::string> OutboundClient::create(const std::vector<Executor>& loops,
                                                                                   ClientSettings settings) {
    if (loops.size() == 1) return create(loops.front(), settings);
    std::vector<LoopLocalClient::Member> members;
    for (const Executor& loop : loops) {
        auto client = create(loop, settings);
        if (!client) return std::unexpected(std::move(client.error()));
        members.push_back({context_of(loop), std::move(*client)});
    }
    return std::make_shared<LoopLocalClient>(std::move(members));
}

}  // namespace quellbox::http
