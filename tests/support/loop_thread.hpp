#pragma once
// LoopThread: one event loop of the system's runtime, run by its own thread, for tests that await the
// system's coroutines from the test thread. stop() (also called by the destructor) ends the loop and
// joins its thread; objects that live on the loop should be destroyed after that.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace quellbox::testing {

class LoopThread {
  public:
    LoopThread() : thread_([this] { runtime_.run(); }) {}
    ~LoopThread() { stop(); }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    runtime::Executor executor() { return runtime_.executor(); }

    // Runs the task on the loop and waits for its result.
    template <class T>
    T run(runtime::Task<T> task) {
        return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
    }

    void stop() {
        if (!thread_.joinable()) return;
        runtime_.stop();
        thread_.join();
    }

  private:
    runtime::Runtime runtime_{1};
    std::thread thread_;
};

}  // namespace quellbox::testing
