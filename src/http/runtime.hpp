#pragma once
// Runtime: the asynchronous runtime of the process, one io_context run by one worker thread per core.
// Every connection, request and outbound transfer runs as a coroutine on it.

#include <memory>
#include <thread>
#include <vector>

#include "http/task.hpp"

namespace boost::asio {
class io_context;
}

namespace quellbox::http {

class Runtime {
public:
    explicit Runtime(unsigned threads = std::thread::hardware_concurrency());
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor();
    boost::asio::io_context& context() { return *context_; }

    // Runs the worker threads (the caller's thread is one of them) until stop() or until no work is left.
    void run();
    void stop();

private:
    std::unique_ptr<boost::asio::io_context> context_;
    unsigned threads_;
};

}  // namespace quellbox::http
