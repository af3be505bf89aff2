#pragma once
// LogCapture: records the lines that the loggers of some targets write while it lives, whatever filter
// is installed: at every level, or at those a filter expression lets through (as the proxy's logging
// level does). On destruction the loggers get their sinks and levels back. Each line is kept both as
// its parts and as the terminal shows it (the one line layout, without colour), so that a test can
// wait on the text as it would on a process's output. Attach it before the code under test starts
// logging from other threads; the other members may be called from any thread.

#include <spdlog/common.h>

#include <initializer_list>
#include <memory>
#include <optional>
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
    explicit LogCapture(std::initializer_list<std::string_view> targets, std::string_view filter = "trace");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Every line so far as the terminal shows it, each ended by a line feed.
    std::string text() const;
    // Until text() holds `needle`; false after a guard time of 30 seconds.
    bool wait_for_text(std::string_view needle) const;
    // Until text() holds a whole line containing `needle`; that line, or nullopt after the guard time.
    std::optional<std::string> wait_for_line(std::string_view needle) const;

  private:
    class Sink;
    struct Attached;

    std::shared_ptr<Sink> sink_;
    std::vector<Attached> attached_;
};

void PrintTo(const LogLine& line, std::ostream* os);

}  // namespace quellbox::testing
