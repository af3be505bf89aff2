#pragma once
// LineFormatter: the one line layout of every log sink. An event becomes
//   2026-01-31T12:00:00.123456Z  INFO ThreadId(4242) quellbox::server: message
// (UTC time with microseconds, the level right-aligned in five characters, the writing thread's
// identifier when asked for, the target and a colon, the message), optionally with ANSI colours. Control
// characters in the message are escaped (\n, \r, \t, else \u{1b}), so every event is one line.
// Holds only its options and keeps no state between calls, so it may format on several threads at once.

#include <spdlog/formatter.h>

#include <memory>

namespace quellbox::log {

class LineFormatter final : public spdlog::formatter {
  public:
    struct Options {
        bool colour = false;
        bool thread_id = true;
    };

    explicit LineFormatter(Options options) : options_(options) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

  private:
    Options options_;
};

}  // namespace quellbox::log
