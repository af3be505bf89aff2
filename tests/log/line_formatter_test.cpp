#include "log/line_formatter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quellbox::log {
namespace {

// 2026-01-31T12:00:00.123456Z
constexpr std::chrono::system_clock::time_point kTime{std::chrono::microseconds(1769860800123456)};

std::string format(LineFormatter::Options options, spdlog::level::level_enum level,
                   std::string_view message) {
    spdlog::details::log_msg msg(kTime, spdlog::source_loc{}, "quellbox::server", level, message);
    // spdlog fills in the id of the calling thread; a fixed one makes the output predictable.
    msg.thread_id = 4242;
    spdlog::memory_buf_t out;
    LineFormatter(options).format(msg, out);
    // The buffer is not null-terminated, so its size has to be given.
    return std::string(out.data(), out.size());
}

struct LevelCase {
    spdlog::level::level_enum level;
    std::string label;
};

// The brackets make the leading space of a padded label visible in test output.
void PrintTo(const LevelCase& c, std::ostream* out) { *out << "[" << c.label << "]"; }

class LevelLabel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelLabel, IsRightAlignedInFiveCharacters) {
    EXPECT_EQ(
        format({.colour = false, .thread_id = true}, GetParam().level, "hello"),
        "2026-01-31T12:00:00.123456Z " + GetParam().label + " ThreadId(4242) quellbox::server: hello\n");
}

INSTANTIATE_TEST_SUITE_P(LineFormatter, LevelLabel,
                         ::testing::Values(LevelCase{spdlog::level::trace, "TRACE"},
                                           LevelCase{spdlog::level::debug, "DEBUG"},
                                           LevelCase{spdlog::level::info, " INFO"},
                                           LevelCase{spdlog::level::warn, " WARN"},
                                           LevelCase{spdlog::level::err, "ERROR"}));

TEST(LineFormatter, FileLayoutLeavesOutTheThread) {
    EXPECT_EQ(format({.colour = false, .thread_id = false}, spdlog::level::info, "Starting"),
              "2026-01-31T12:00:00.123456Z  INFO quellbox::server: Starting\n");
}

TEST(LineFormatter, ColouredLineKeepsTheTextBetweenItsColours) {
    std::string line = format({.colour = true, .thread_id = true}, spdlog::level::warn, "careful");
    // Without this check an uncoloured line would pass too, as the stripping below would find
    // nothing to remove.
    EXPECT_NE(line.find("\x1b["), std::string::npos);
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            // Moves to the m that ends the colour sequence; the loop's ++i then steps past it.
            i = line.find('m', i);
            continue;
        }
        plain.push_back(line[i]);
    }
    EXPECT_EQ(plain, "2026-01-31T12:00:00.123456Z  WARN ThreadId(4242) quellbox::server: careful\n");
}

struct EscapeCase {
    std::string name;
    std::string message;
    std::string written;
};

class ControlCharacters : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ControlCharacters, AreEscapedSoTheEventStaysOneLine) {
    EXPECT_EQ(format({.colour = false, .thread_id = false}, spdlog::level::info, GetParam().message),
              "2026-01-31T12:00:00.123456Z  INFO quellbox::server: " + GetParam().written + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    LineFormatter, ControlCharacters,
    ::testing::Values(EscapeCase{"ForgedLine",
                                 "model=x\n2026-01-31T12:00:00.000000Z  INFO quellbox::server: forged",
                                 "model=x\\n2026-01-31T12:00:00.000000Z  INFO quellbox::server: forged"},
                      EscapeCase{"CarriageReturnAndTab", "a\rb\tc", "a\\rb\\tc"},
                      EscapeCase{"TerminalEscape", "\x1b[31mred", "\\u{1b}[31mred"},
                      EscapeCase{"NulAndDelete", std::string("a\0b\x7f", 4), "a\\u{0}b\\u{7f}"},
                      EscapeCase{"PrintableAndUtf8Unchanged", "TCP probe h:443 \u2192 reachable \"q\" \\",
                                 "TCP probe h:443 \u2192 reachable \"q\" \\"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quellbox::log
