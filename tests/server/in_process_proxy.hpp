#pragma once
// InProcessProxy: the proxy's server run inside the test's own process, built as the binary builds it
// (the configuration file read and checked, Server::create, Server::run) on a runtime of its own with
// two loops, bound to 127.0.0.1 port 0. Its log lines, at the configured level, are kept as the
// terminal would show them, so tests wait on them as on the binary's output. Everything it started is
// stopped when the object goes away. One at a time: the loggers it listens to are the process's, so a
// second one would see the first one's lines. What only the whole process shows (the start-up, the
// command line, exit codes, the libraries it maps, proxies side by side) is for ProxyProcess.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_options.hpp"
#include "support/scratch_dir.hpp"

namespace quellbox::testing {

class InProcessProxy {
  public:
    explicit InProcessProxy(ProxyOptions options);
    ~InProcessProxy();
    InProcessProxy(const InProcessProxy&) = delete;
    InProcessProxy& operator=(const InProcessProxy&) = delete;

    // Serving: the configuration was valid and the socket listens.
    bool ready() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

    // Every log line so far.
    std::string output() const { return log_.text(); }
    // Waits until the log holds `needle`; false after a generous safety limit.
    bool wait_for_output(std::string_view needle) const { return log_.wait_for_text(needle); }
    // Waits until the log holds a whole line containing `needle` and returns that line.
    std::optional<std::string> wait_for_line(std::string_view needle) const {
        return log_.wait_for_line(needle);
    }

  private:
    ScratchDir dir_;
    LogCapture log_;  // outlives the runtime, whose last tasks may still log as they end
    runtime::Runtime runtime_{2};
    std::thread loops_;
    std::uint16_t port_ = 0;
};

}  // namespace quellbox::testing
