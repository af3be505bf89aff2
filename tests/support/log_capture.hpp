#pragma once
// LogCapture: records the lines that the loggers of some targets write while it lives, at every
// level, whatever filter is installed; on destruction the loggers get their sinks and levels back.
// Attach it before the code under test starts logging from other threads; lines() may be called from
// any thread.

#include <spdlog/common.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quellbox::testing {

struct LogLine {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;

    bool operator==(const LogLine&) const = default;
};

class LogCapture {
public:
    explicit LogCapture(std::initializer_list<std::string_view> targets);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;

private:
    class Sink;
    struct Attached;

    std::shared_ptr<Sink> sink_;
    std::vector<Attached> attached_;
};

void PrintTo(const LogLine& line, std::ostream* os);

}  // namespace quellbox::testing
