#pragma once
// ProxyProcess: the real quellbox binary (QUELLBOX_BINARY) started for a test, with a configuration
// written to a scratch directory and NO_COLOR set. It binds 127.0.0.1 port 0; the port actually bound is
// read from its start line, so no other process can take the port in between. Standard output is
// captured so that tests can wait for log lines. Killed when the object goes away.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/child_process.hpp"
#include "support/proxy_options.hpp"
#include "support/scratch_dir.hpp"

namespace quellbox::testing {

class ProxyProcess {
  public:
    explicit ProxyProcess(ProxyOptions options);
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    // Serving: the process logged its start line and its socket listens.
    bool ready() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return process_->pid(); }

    // Everything written to standard output so far.
    std::string output() const;
    // Waits until standard output holds `needle`; false after a generous safety limit or when the
    // process ended.
    bool wait_for_output(std::string_view needle) const;
    // Waits until standard output holds a whole line containing `needle` and returns that line.
    std::optional<std::string> wait_for_line(std::string_view needle) const;

  private:
    ScratchDir dir_;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace quellbox::testing
