#include "support/log_capture.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>

#include "log/line_formatter.hpp"
#include "log/log.hpp"
#include "log/log_filter.hpp"
#include "support/line_holding.hpp"

namespace quellbox::testing {
namespace {

constexpr auto kGuardTime = std::chrono::seconds(30);

}  // namespace

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    Sink() { set_formatter_(std::make_unique<log::LineFormatter>(log::LineFormatter::Options{})); }

    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Waits, at most the guard time, until `done` holds for the text (called under the lock).
    template <class Predicate>
    bool wait_until(Predicate done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGuardTime, [&] { return done(std::string_view(text_)); });
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.push_back({std::string(message.logger_name.begin(), message.logger_name.end()), message.level,
                          std::string(message.payload.begin(), message.payload.end())});
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        text_.append(formatted.data(), formatted.size());
        changed_.notify_all();
    }
    void flush_() override {}

  private:
    std::vector<LogLine> lines_;
    std::string text_;
    std::condition_variable changed_;
};

struct LogCapture::Attached {
    spdlog::logger* logger;
    spdlog::level::level_enum level;
};

LogCapture::LogCapture(std::initializer_list<std::string_view> targets, std::string_view filter)
    : sink_(std::make_shared<Sink>()) {
    const log::LogFilter levels = log::LogFilter::parse_or_info(filter);
    for (std::string_view target : targets) {
        spdlog::logger& logger = log::get(target);
        attached_.push_back({&logger, logger.level()});
        logger.sinks().push_back(sink_);
        logger.set_level(levels.level_for(target));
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

std::string LogCapture::text() const { return sink_->text(); }

bool LogCapture::wait_for_text(std::string_view needle) const {
    return sink_->wait_until(
        [&](std::string_view text) { return text.find(needle) != std::string_view::npos; });
}

std::optional<std::string> LogCapture::wait_for_line(std::string_view needle) const {
    std::optional<std::string> line;
    sink_->wait_until([&](std::string_view text) {
        line = line_holding(text, needle);
        return line.has_value();
    });
    return line;
}

void PrintTo(const LogLine& line, std::ostream* os) {
    const auto level = spdlog::level::to_string_view(line.level);
    *os << line.target << ' ' << std::string_view(level.data(), level.size()) << " \"" << line.text << '"';
}

}  // namespace quellbox::testing
