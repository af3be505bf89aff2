/*
 * Collects log lines by adding one shared sink to the requested loggers. The constructor notes
 * each logger's level before lowering it to trace, and the destructor takes the sink out and sets
 * the noted level again. Logging threads and lines() meet only at the sink's mutex.
 */
#include "support/log_capture.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>
#include <ostream>

#include "log/log.hpp"

namespace quellbox::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    // base_sink calls this with mutex_ held. Name and text are copied because the message only
    // views memory that does not outlast the call.
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.push_back({std::string(message.logger_name.begin(), message.logger_name.end()), message.level,
                          std::string(message.payload.begin(), message.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

struct LogCapture::Attached {
    spdlog::logger* logger;
    spdlog::level::level_enum level;
};

LogCapture::LogCapture(std::initializer_list<std::string_view> targets) : sink_(std::make_shared<Sink>()) {
    for (std::string_view target : targets) {
        spdlog::logger& logger = log::get(target);
        attached_.push_back({&logger, logger.level()});
        logger.sinks().push_back(sink_);
        logger.set_level(spdlog::level::trace);
    }
}

LogCapture::~LogCapture() {
    for (const Attached& attached : attached_) {
        auto& sinks = attached.logger->sinks();
        // Removes by identity, so sinks that others added meanwhile stay.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        attached.logger->set_level(attached.level);
    }
}

std::vector<LogLine> LogCapture::lines() const { return sink_->lines(); }

void PrintTo(const LogLine& line, std::ostream* os) {
    const auto level = spdlog::level::to_string_view(line.level);
    *os << line.target << ' ' << std::string_view(level.data(), level.size()) << " \"" << line.text << '"';
}

}  // namespace quellbox::testing
