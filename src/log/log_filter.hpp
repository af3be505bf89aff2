#pragma once
// LogFilter: which events pass, by target and level. Written as a comma-separated list of directives,
// each a level name ("trace", "debug", "info", "warn", "error", "off") for every target, or
// "target=level" for that target and the targets below it ("quellbox" covers "quellbox::server").
// The most specific matching directive wins; a target no directive matches logs nothing. An immutable
// value, safe to share between threads.

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellbox::log {

class LogFilter {
  public:
    // Empty when the text is not a filter expression.
    static std::optional<LogFilter> parse(std::string_view text);
    // The parsed filter, or "info" for every target when the text does not parse.
    static LogFilter parse_or_info(std::string_view text);

    // The least severe level that passes for the target; off when nothing passes.
    spdlog::level::level_enum level_for(std::string_view target) const;

  private:
    struct Directive {
        std::string target;  // empty: every target
        spdlog::level::level_enum level;
    };

    explicit LogFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

    std::vector<Directive> directives_;
};

}  // namespace quellbox::log
