// The YAML configuration reader on any text: it yields a configuration or one message, and never
// crashes, hangs or leaks, and a failure always says why, whatever the document holds (anchors, aliases,
// merge keys, deep nesting).
#include "config/config_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view yaml(reinterpret_cast<const char*>(data), size);
    auto config = quellbox::config::read_config(yaml);
    if (!config && config.error().message.empty()) std::abort();
    return 0;
}
