/*
 * Keeps one table of loggers by target, with the sinks and the filter that apply to them. get()
 * makes a logger on first use from the current settings; install() replaces the settings and then
 * updates the loggers already made. Both hold the same mutex, so no logger can slip between the
 * two and keep old settings.
 */
#include "log/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "log/line_formatter.hpp"
#include "log/log_filter.hpp"
#include "log/rolling_file_sink.hpp"

namespace quellbox::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::vector<spdlog::sink_ptr> sinks;
    std::optional<LogFilter> filter;  // empty until installed: nothing passes

    spdlog::level::level_enum level_for(std::string_view target) const {
        return filter ? filter->level_for(target) : spdlog::level::off;
    }
};

// Built on the first call, so it is ready even for a logger asked for during static
// initialisation.
Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

spdlog::logger& get(std::string_view target) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it == r.loggers.end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
        logger->set_level(r.level_for(target));
        it = r.loggers.emplace(std::string(target), std::move(logger)).first;
    }
    // Entries are not removed, so the reference outlives the lock.
    return *it->second;
}

bool colour_wanted() {
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || *no_color == '\0';
}

std::expected<void, std::string> install(const LogSettings& settings) {
    auto terminal = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    terminal->set_formatter(
        std::make_unique<LineFormatter>(LineFormatter::Options{.colour = settings.colour}));
    std::vector<spdlog::sink_ptr> sinks{terminal};
    if (settings.file) {
        auto file = RollingFileSink::create(*settings.file, settings.colour);
        // Leaves before the registry is touched, so earlier settings stay in force.
        if (!file) return std::unexpected(std::move(file.error()));
        sinks.push_back(std::move(*file));
    }

    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks = std::move(sinks);
    r.filter = LogFilter::parse_or_info(settings.filter);
    for (auto& [target, logger] : r.loggers) {
        // Changed in place, because callers hold references to these loggers.
        logger->sinks() = r.sinks;
        logger->set_level(r.level_for(target));
    }
    return {};
}

}  // namespace quellbox::log
