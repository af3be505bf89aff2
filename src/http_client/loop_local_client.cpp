#include "http_client/loop_local_client.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

namespace quellbox::http {

using runtime::Executor;
using runtime::Task;

namespace {

namespace asio = boost::asio;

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

    Task<std::expected<std::unique_ptr<ResponseStream>, error::HttpFailure>> post(
        OutboundRequest request) override {
        const asio::execution_context* loop = context_of(co_await asio::this_coro::executor);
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

    std::size_t idle_connections() const override {
        std::size_t total = 0;
        for (const Member& member : members_) total += member.client->idle_connections();
        return total;
    }

  private:
    std::vector<Member> members_;
};

}  // namespace

std::shared_ptr<OutboundClient> make_loop_local_client(const std::vector<Executor>& loops,
                                                       std::vector<std::shared_ptr<OutboundClient>> clients) {
    std::vector<LoopLocalClient::Member> members;
    for (std::size_t i = 0; i < loops.size(); ++i)
        members.push_back({context_of(loops[i]), std::move(clients[i])});
    return std::make_shared<LoopLocalClient>(std::move(members));
}

}  // namespace quellbox::http
