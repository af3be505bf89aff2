#include "log/line_formatter.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <string_view>

namespace quellbox::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

struct LevelStyle {
    std::string_view label;
    std::string_view colour;
};

LevelStyle style_of(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return {"TRACE", "\x1b[35m"};
        case spdlog::level::debug:
            return {"DEBUG", "\x1b[34m"};
        case spdlog::level::info:
            return {" INFO", "\x1b[32m"};
        case spdlog::level::warn:
            return {" WARN", "\x1b[33m"};
        // Both err and critical events end up here and read as ERROR.
        default:
            return {"ERROR", "\x1b[31m"};
    }
}

// Messages carry text from clients (model names, header values). Control characters in it are written
// escaped, so that a line feed cannot start a line of its own that reads as the proxy's, nor an escape
// sequence restyle the terminal.
void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != 0x7f) continue;
        dest.append(text.data() + plain_from, text.data() + i);
        plain_from = i + 1;
        switch (byte) {
            case '\n':
                dest.append(std::string_view("\\n"));
                break;
            case '\r':
                dest.append(std::string_view("\\r"));
                break;
            case '\t':
                dest.append(std::string_view("\\t"));
                break;
            default:
                fmt::format_to(fmt::appender(dest), "\\u{{{:x}}}", byte);
        }
    }
    dest.append(text.data() + plain_from, text.data() + text.size());
}

}  // namespace

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    auto since_epoch = msg.time.time_since_epoch();
    // Rounds towards the past, so the remainder is 0 to 999999 even before the epoch: -0.25s gives
    // second -1 and 750000 microseconds.
    auto seconds = floor<std::chrono::seconds>(since_epoch);
    auto micros = duration_cast<microseconds>(since_epoch - seconds).count();
    std::time_t whole = seconds.count();
    std::tm utc{};
    // Fills the caller's struct instead of a shared static one, which formatting on several
    // threads needs.
    gmtime_r(&whole, &utc);

    auto out = fmt::appender(dest);
    // Empty strings without colour, so the same format strings serve both layouts.
    std::string_view dim = options_.colour ? kDim : "";
    std::string_view reset = options_.colour ? kReset : "";
    LevelStyle level = style_of(msg.level);
    out = fmt::format_to(out, "{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z{} {}{}{} ", dim,
                         utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                         micros, reset, options_.colour ? level.colour : "", level.label, reset);
    if (options_.thread_id) out = fmt::format_to(out, "{}ThreadId({}){} ", dim, msg.thread_id, reset);
    out = fmt::format_to(out, "{}{}:{} ", dim,
                         std::string_view(msg.logger_name.data(), msg.logger_name.size()), reset);
    append_escaped(std::string_view(msg.payload.data(), msg.payload.size()), dest);
    dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
    return std::make_unique<LineFormatter>(options_);
}

}  // namespace quellbox::log
