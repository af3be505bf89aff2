#pragma once
// The process-wide logger. Each module logs through the logger of its own target; install() sets the
// filter and the sinks once at start-up, for the loggers that exist already and those made later.
// Until then every event is discarded. get() takes a lock: callers keep the reference it returns
// (valid until the process ends). Logging is safe from any thread; install() is meant to run before
// other threads log.

#include <spdlog/logger.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quellbox::log {

inline constexpr std::string_view kMain = "quellbox";
inline constexpr std::string_view kConfig = "quellbox::config";
inline constexpr std::string_view kServer = "quellbox::server";
inline constexpr std::string_view kPipeline = "quellbox::pipeline";
inline constexpr std::string_view kIntent = "quellbox::intent";
inline constexpr std::string_view kLlm = "quellbox::llm";
inline constexpr std::string_view kCache = "quellbox::cache";

// The logger of a target.
spdlog::logger& get(std::string_view target);

struct LogSettings {
    std::string filter;               // a filter expression (see LogFilter); "info" when it does not parse
    std::optional<std::string> file;  // base name of the daily log file, when there is one
    bool colour = true;               // ANSI colours on the terminal and in the file
};

// False when NO_COLOR is set to a non-empty value.
bool colour_wanted();

// Installs the terminal sink (standard output) and, with `file`, the daily file sink. The error is the
// cause when the log file cannot be created; nothing is installed then.
std::expected<void, std::string> install(const LogSettings& settings);

}  // namespace quellbox::log
