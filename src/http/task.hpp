#pragma once
// Task<T>: the coroutine type of the runtime. Kept in its own small header so that modules above the
// protocol layer can write coroutines without pulling in the rest of Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

namespace quellbox::http {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace quellbox::http
