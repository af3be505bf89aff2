#pragma once
// Task<T>: the coroutine type of the runtime. Kept in its own small header so that modules above the
// protocol layer can write coroutines without pulling in the rest of Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

namespace quellbox::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// The executor the calling coroutine runs on.
inline Task<Executor> current_executor() { co_return co_await boost::asio::this_coro::executor; }

// Whether the calling coroutine was asked to stop: whoever awaits it no longer wants the result.
inline Task<bool> cancellation_requested() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace quellbox::runtime
