#include "runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace quellbox::runtime {

unsigned usable_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// An io_context whose pending tasks can be dropped before it is destroyed.
struct LoopContext : boost::asio::io_context {
    // One thread per loop: told so, the loop queues the completions it starts itself on its thread's
    // own queue, without its lock (which stays, as other threads post to it).
    LoopContext() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
};

struct Runtime::Loop {
    LoopContext context;
    // A loop without connections yet must not return from run().
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running =
        boost::asio::make_work_guard(context);
};

Runtime::Runtime(unsigned loops) {
    for (unsigned i = 0; i < (loops ? loops : 1); ++i) loops_.push_back(std::make_unique<Loop>());
}

Runtime::~Runtime() {
    // Every loop drops its pending tasks before any loop goes: a task of one loop may hold objects
    // (connections, timers) of another, which must still exist when that task is destroyed.
    for (const auto& loop : loops_) loop->context.shutdown();
}

Executor Runtime::executor() { return loops_.front()->context.get_executor(); }

std::vector<Executor> Runtime::executors() {
    std::vector<Executor> all;
    for (const auto& loop : loops_) all.push_back(loop->context.get_executor());
    return all;
}

void Runtime::run() {
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < loops_.size(); ++i)
        workers.emplace_back([this, i] { loops_[i]->context.run(); });
    loops_.front()->context.run();
}

std::expected<int, std::exception_ptr> Runtime::run(Task<int> main) {
    std::expected<int, std::exception_ptr> ended = 1;
    boost::asio::co_spawn(executor(), std::move(main), [&](std::exception_ptr failure, int status) {
        if (failure) {
            ended = std::unexpected(std::move(failure));
        } else {
            ended = status;
        }
        stop();
    });
    run();
    return ended;
}

void Runtime::stop() {
    for (const auto& loop : loops_) loop->context.stop();
}

std::string exception_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace quellbox::runtime
