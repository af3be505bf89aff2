/*
 * Splits logging between the calling threads, which format and queue a line, and one writer
 * thread, which drains the queue in batches and appends each line to the file of its UTC day. Two
 * counters under the progress mutex tie the sides together: log() counts accepted lines, the
 * writer counts handled ones, and flush() compares them.
 */
#include "log/rolling_file_sink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

namespace quellbox::log {
namespace {

std::string utc_day(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

std::filesystem::path day_file(const std::filesystem::path& base, const std::string& day) {
    return std::filesystem::path(base.string() + "." + day);
}

std::string os_message(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::expected<int, std::string> open_day_file(const std::filesystem::path& base, const std::string& day) {
    std::filesystem::path file = day_file(base, day);
    if (file.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        if (error) {
            return std::unexpected(fmt::format("failed to create directory \"{}\": {}",
                                               file.parent_path().string(), os_message(error)));
        }
    }
    // O_CLOEXEC keeps the descriptor out of programs started through exec.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(fmt::format("failed to create log file \"{}\": {}", file.string(),
                                           os_message(std::error_code(errno, std::system_category()))));
    }
    return fd;
}

}  // namespace

std::expected<std::shared_ptr<RollingFileSink>, std::string> RollingFileSink::create(
    std::filesystem::path base, bool colour, QueueLimits limits) {
    std::string day = utc_day(std::chrono::system_clock::now());
    // Opened here and not in the writer, so that a failure reaches the caller. The sink then owns
    // the descriptor.
    auto fd = open_day_file(base, day);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return std::shared_ptr<RollingFileSink>(
        new RollingFileSink(Opened{}, std::move(base), colour, limits, *fd, std::move(day)));
}

// Members are initialised in the order of their declaration. writer_ is declared last, so its
// thread starts only when the queue, the counters and the descriptor are ready.
RollingFileSink::RollingFileSink(Opened, std::filesystem::path base, bool colour, QueueLimits limits, int fd,
                                 std::string day)
    : base_(std::move(base)),
      formatter_({.colour = colour, .thread_id = false}),
      queue_(limits),
      fd_(fd),
      day_(std::move(day)),
      writer_([this] { write_lines(); }) {}

RollingFileSink::~RollingFileSink() {
    // Closing comes first, or the join would wait for ever in take_all(). The descriptor is closed
    // last, because the writer uses it until it returns.
    queue_.close();
    writer_.join();
    if (fd_ >= 0) ::close(fd_);
}

void RollingFileSink::log(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_.format(msg, formatted);
    // Counted under the progress lock so that flush() never sees a line written before it was counted.
    std::lock_guard lock(progress_mutex_);
    // The queue's mutex is taken inside this one, and the writer never holds both, so they cannot
    // deadlock. A dropped line is not counted, else flush() would wait for it in vain.
    if (queue_.push(QueuedLine{msg.time, std::string(formatted.data(), formatted.size())})) ++queued_;
}

void RollingFileSink::flush() {
    std::unique_lock lock(progress_mutex_);
    // Read once, so lines queued during the wait do not prolong it. The writer adds whole batches
    // and may jump past the target, hence the >= below.
    std::uint64_t target = queued_;
    progress_.wait(lock, [&] { return written_ >= target; });
}

void RollingFileSink::write_lines() {
    for (;;) {
        std::vector<QueuedLine> lines = queue_.take_all();
        if (lines.empty()) return;
        for (const QueuedLine& line : lines) write(line);
        {
            std::lock_guard lock(progress_mutex_);
            // Counts lines that could not be stored as well, so a failing disk does not leave
            // flush() waiting.
            written_ += lines.size();
        }
        progress_.notify_all();
    }
}

void RollingFileSink::write(const QueuedLine& line) {
    std::string day = utc_day(line.time);
    // Compares for a different day, not a later one: an event from before midnight queued after a
    // newer one reopens the earlier file.
    if (day != day_ || fd_ < 0) {
        // A file that cannot be opened loses its lines; the next line tries again.
        if (fd_ >= 0) ::close(fd_);
        auto fd = open_day_file(base_, day);
        fd_ = fd ? *fd : -1;
        day_ = std::move(day);
        if (fd_ < 0) return;
    }
    std::string_view rest = line.text;
    while (!rest.empty()) {
        // May accept only part of the text, so the loop goes on with the rest. An interrupted call
        // is repeated; other failures give up the remainder of this line.
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace quellbox::log
