#include "support/proxy_options.hpp"

#include <sstream>

namespace quellbox::testing {

std::string config_yaml(const ProxyOptions& options) {
    std::ostringstream yaml;
    yaml << "server:\n  bind: \"127.0.0.1:0\"\n  upstream-url: \"" << options.upstream_url
         << "\"\n  upstream-timeout-secs: " << options.upstream_timeout_secs << "\n"
         << options.server_yaml << "llm:\n  endpoint: \"" << options.llm_endpoint << "\"\n  model: \""
         << options.llm_model << "\"\nlogging:\n  level: \"" << options.log_level << "\"\n"
         << options.extra_yaml;
    return yaml.str();
}

}  // namespace quellbox::testing
