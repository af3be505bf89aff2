#include "runtime/worker_pool.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellbox::runtime {

namespace asio = boost::asio;

struct WorkerPool::Threads {
    explicit Threads(unsigned count) : pool(count) {}
    asio::thread_pool pool;
};

WorkerPool::WorkerPool(unsigned threads) : threads_(std::make_unique<Threads>(threads == 0 ? 1 : threads)) {}

WorkerPool::~WorkerPool() { threads_->pool.join(); }

Task<void> WorkerPool::run(std::function<void()> job) {
    auto& pool = threads_->pool;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&pool, &job](auto handler) {
            // Keeps the caller's loop alive until the handler is back on it.
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(
                pool, [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
                    job();
                    auto executor = work.get_executor();
                    asio::post(executor, std::move(handler));
                    work.reset();
                });
        },
        asio::use_awaitable);
}

}  // namespace quellbox::runtime
