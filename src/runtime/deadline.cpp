#include "runtime/deadline.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellbox::runtime {
namespace {

namespace asio = boost::asio;

Task<void> expire_after(std::chrono::milliseconds deadline) {
    const Executor executor = co_await asio::this_coro::executor;
    // Whatever the task started before its first wait is queued before this turn.
    co_await asio::post(executor, asio::use_awaitable);
    asio::steady_timer timer(executor, deadline);
    // A cancelled wait throws, which `||` takes as "not the winner".
    co_await timer.async_wait(asio::use_awaitable);
    // A timer of the task that fell due together with this one has had its turn; what it ended (a
    // cancelled read) is queued before this.
    co_await asio::post(executor, asio::use_awaitable);
}

}  // namespace

Task<bool> finish_within(Task<void> task, std::chrono::milliseconds deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto winner = co_await (std::move(task) || expire_after(deadline));
    co_return winner.index() == 0;
}

}  // namespace quellbox::runtime
