#pragma once
// The process-wide logger. Each module logs through the logger of its own target; the filter and the
// sinks are installed once at start-up. Until then every event is discarded. Safe from any thread.

#include <spdlog/logger.h>

#include <string_view>

namespace quellbox::log {

inline constexpr std::string_view kMain = "quellbox";
inline constexpr std::string_view kConfig = "quellbox::config";
inline constexpr std::string_view kServer = "quellbox::server";
inline constexpr std::string_view kPipeline = "quellbox::pipeline";
inline constexpr std::string_view kIntent = "quellbox::intent";
inline constexpr std::string_view kLlm = "quellbox::llm";

// The logger of a target.
spdlog::logger& get(std::string_view target);

}  // namespace quellbox::log
