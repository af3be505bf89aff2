#pragma once
// RollingFileSink: the optional daily log file. Lines go to "<base>.<YYYY-MM-DD>" (the UTC date of
// each event), below the working directory unless `base` is absolute; a new file begins with the first
// event of each UTC day, an existing file of the same day is appended to, and older files stay.
// Logging threads only format the line and queue it (a queue bounded in lines and in bytes, which drops
// new lines when full);
// one writer thread, owned by the sink, is the only one that touches the files. Safe from any thread.

#include <spdlog/sinks/sink.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log/line_formatter.hpp"
#include "log/line_queue.hpp"

namespace quellbox::log {

class RollingFileSink final : public spdlog::sinks::sink {
  public:
    // What the writer may fall behind by: a disk that stalls costs at most this much memory.
    static constexpr QueueLimits kQueueLimits{.lines = 128'000, .bytes = 32u << 20};

    // Creates today's file (and its missing directories) and starts the writer; the error is the cause
    // of a failure, for people.
    static std::expected<std::shared_ptr<RollingFileSink>, std::string> create(
        std::filesystem::path base, bool colour, QueueLimits limits = kQueueLimits);

    RollingFileSink(const RollingFileSink&) = delete;
    RollingFileSink& operator=(const RollingFileSink&) = delete;
    // Writes what is still queued, then stops the writer.
    ~RollingFileSink() override;

    void log(const spdlog::details::log_msg& msg) override;
    // Waits until the writer has written every line queued before the call.
    void flush() override;
    // The layout is fixed: the sink keeps its own formatter.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    struct Opened {};
    RollingFileSink(Opened, std::filesystem::path base, bool colour, QueueLimits limits, int fd,
                    std::string day);

    void write_lines();
    void write(const QueuedLine& line);

    std::filesystem::path base_;
    LineFormatter formatter_;
    LineQueue queue_;

    std::mutex progress_mutex_;
    std::condition_variable progress_;
    std::uint64_t queued_ = 0;   // accepted by the queue
    std::uint64_t written_ = 0;  // handled by the writer

    // Writer thread only.
    int fd_;
    std::string day_;

    std::thread writer_;
};

}  // namespace quellbox::log
