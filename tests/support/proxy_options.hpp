#pragma once
// ProxyOptions: what a test sets of the proxy's configuration, and the configuration file they make.
// Every proxy a test starts binds 127.0.0.1 port 0.

#include <cstdint>
#include <string>

namespace quellbox::testing {

struct ProxyOptions {
    std::string upstream_url = "http://127.0.0.1:9/v1";
    std::string llm_endpoint = "http://127.0.0.1:9/v1/chat/completions";
    std::string llm_model = "local-model";
    std::uint64_t upstream_timeout_secs = 30;
    std::string log_level = "debug";
    std::string server_yaml;  // further keys of the server section, each "  key: value\n"
    std::string extra_yaml;   // further sections
};

// The configuration file's text.
std::string config_yaml(const ProxyOptions& options);

}  // namespace quellbox::testing
