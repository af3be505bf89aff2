#include "http/runtime.hpp"

#include <boost/asio/io_context.hpp>

namespace quellbox::http {

Runtime::Runtime(unsigned threads)
    : context_(std::make_unique<boost::asio::io_context>(static_cast<int>(threads ? threads : 1))),
      threads_(threads ? threads : 1) {}

Runtime::~Runtime() = default;

Executor Runtime::executor() { return context_->get_executor(); }

void Runtime::run() {
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < threads_; ++i) workers.emplace_back([this] { context_->run(); });
    context_->run();
}

void Runtime::stop() { context_->stop(); }

}  // namespace quellbox::http
