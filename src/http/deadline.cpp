#include "http/deadline.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellbox::http {

namespace asio = boost::asio;

Task<bool> finish_within(Task<void> task, std::chrono::milliseconds deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The timer's wait throws when it is cancelled, which `||` takes as "not the winner".
    auto winner = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 0;
}

}  // namespace quellbox::http
