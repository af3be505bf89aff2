/*
 * Runs the proxy as a child process on a generated YAML configuration and learns its port from the
 * log. The constructor works in a fixed order: write the file, start the process, wait for the
 * start line, parse the port. The other methods forward to the child process.
 */
#include "support/proxy_process.hpp"

#include <charconv>
#include <sstream>

namespace quellbox::testing {
namespace {

constexpr std::string_view kStartLine = "Starting QUELLBOX proxy server on 127.0.0.1:";

}  // namespace

ProxyProcess::ProxyProcess(ProxyOptions options) {
    std::ostringstream yaml;
    // server_yaml goes in before the llm key, so its indented lines still belong to the server
    // section.
    yaml << "server:\n  bind: \"127.0.0.1:0\"\n  upstream-url: \"" << options.upstream_url
         << "\"\n  upstream-timeout-secs: " << options.upstream_timeout_secs << "\n"
         << options.server_yaml << "llm:\n  endpoint: \"" << options.llm_endpoint << "\"\n  model: \""
         << options.llm_model << "\"\nlogging:\n  level: \"" << options.log_level << "\"\n"
         << options.extra_yaml;
    const std::string config = dir_.write("quellbox.yaml", yaml.str()).string();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"--config", config}, dir_.path(),
                                              ChildProcess::Environment{{"NO_COLOR", "1"}});

    // The line is logged once the socket listens; its port is the one the kernel chose.
    std::optional<std::string> line = process_->wait_for_line(kStartLine);
    // No exception here: port_ stays 0, which ready() reports as false.
    if (!line) return;
    const std::string_view digits = std::string_view(*line).substr(line->find(kStartLine) + kStartLine.size());
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The number must fill the rest of the line and fit 16 bits: "8080" is taken, while "8080 x"
    // or "70000" leaves port_ at 0.
    if (ec == std::errc{} && end == digits.data() + digits.size()) port_ = port;
}

ProxyProcess::~ProxyProcess() = default;

std::string ProxyProcess::output() const { return process_->out(); }

bool ProxyProcess::wait_for_output(std::string_view needle) const { return process_->wait_for_output(needle); }

std::optional<std::string> ProxyProcess::wait_for_line(std::string_view needle) const {
    return process_->wait_for_line(needle);
}

}  // namespace quellbox::testing
