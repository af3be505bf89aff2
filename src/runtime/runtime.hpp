#pragma once
// Runtime: the asynchronous runtime of the process, one event loop per core, each run by its own
// thread. Connections are spread over the loops and stay on theirs, together with their outbound
// transfers, so that a request never waits for another thread to wake up.

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task.hpp"

namespace boost::asio {
class io_context;
}

namespace quellbox::runtime {

// The cores this process may run on (its CPU affinity, as taskset or a container sets it), at least one.
unsigned usable_cores();

class Runtime {
  public:
    explicit Runtime(unsigned loops = usable_cores());
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first loop, where the start-up task runs.
    Executor executor();
    // Every loop, the first one first.
    std::vector<Executor> executors();

    // Runs every loop (the first on the caller's thread) until stop().
    void run();
    void stop();
    // Runs `main` on the first loop, and every loop until it ends. Its result, or the exception that
    // escaped it: either way the loops are stopped, so that nothing keeps the process alive after it.
    std::expected<int, std::exception_ptr> run(Task<int> main);

  private:
    struct Loop;
    std::vector<std::unique_ptr<Loop>> loops_;
};

// The text of an exception that ended a task: what() of a std::exception, "unknown exception" for
// anything else. `failure` must not be null.
std::string exception_text(std::exception_ptr failure);

}  // namespace quellbox::runtime
