#include "support/proxy_process.hpp"

#include <charconv>

namespace quellbox::testing {
namespace {

constexpr std::string_view kStartLine = "Starting QUELLBOX proxy server on 127.0.0.1:";

}  // namespace

ProxyProcess::ProxyProcess(ProxyOptions options) {
    const std::string config = dir_.write("quellbox.yaml", config_yaml(options)).string();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"--config", config}, dir_.path(),
                                              ChildProcess::Environment{{"NO_COLOR", "1"}});

    // The line is logged once the socket listens; its port is the one the kernel chose.
    std::optional<std::string> line = process_->wait_for_line(kStartLine);
    if (!line) return;
    const std::string_view digits =
        std::string_view(*line).substr(line->find(kStartLine) + kStartLine.size());
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec == std::errc{} && end == digits.data() + digits.size()) port_ = port;
}

ProxyProcess::~ProxyProcess() = default;

std::string ProxyProcess::output() const { return process_->out(); }

bool ProxyProcess::wait_for_output(std::string_view needle) const {
    return process_->wait_for_output(needle);
}

std::optional<std::string> ProxyProcess::wait_for_line(std::string_view needle) const {
    return process_->wait_for_line(needle);
}

}  // namespace quellbox::testing
