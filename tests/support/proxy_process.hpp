#pragma once
// ProxyProcess: the real quellbox binary (QUELLBOX_BINARY) started for a test on a free loopback port,
// with a configuration written to a scratch directory, NO_COLOR set, and its standard output captured so
// that tests can look for log lines. Killed when the object goes away.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/scratch_dir.hpp"

namespace quellbox::testing {

struct ProxyOptions {
    std::string upstream_url = "http://127.0.0.1:9/v1";
    std::string llm_endpoint = "http://127.0.0.1:9/v1/chat/completions";
    std::string llm_model = "local-model";
    std::uint64_t upstream_timeout_secs = 30;
    std::string log_level = "debug";
    std::string extra_yaml;  // further sections
};

class ProxyProcess {
public:
    explicit ProxyProcess(ProxyOptions options);
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    // Serving: the process runs and accepts connections.
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }

    // Everything written to standard output so far.
    std::string output() const;
    // Waits until standard output holds `needle`; false after a generous safety limit.
    bool wait_for_output(std::string_view needle) const;

private:
    bool start(const ProxyOptions& options);

    ScratchDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

}  // namespace quellbox::testing
