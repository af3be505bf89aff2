/*
 * Drives RollingFileSink directly, without a logger, and reads back the files it leaves. log_at
 * hands the sink events with chosen times, so day changes are tested without waiting for the
 * clock. Files are read after a flush or after the sink is gone, since lines can still be queued
 * before that.
 */
#include "log/rolling_file_sink.hpp"

#include <fmt/chrono.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scratch_dir.hpp"

namespace quellbox::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string today() { return fmt::format("{:%Y-%m-%d}", fmt::gmtime(std::time(nullptr))); }

void log_at(spdlog::sinks::sink& sink, system_clock::time_point time, std::string_view text) {
    sink.log(spdlog::details::log_msg(time, spdlog::source_loc{}, "quellbox", spdlog::level::info, text));
}

TEST(RollingFileSink, CreatesTodaysFileAndItsDirectoriesAtOnce) {
    testing::ScratchDir dir;
    // Nothing is logged here: create alone must make the directories and the file.
    auto sink = RollingFileSink::create(dir.path() / "logs" / "deep" / "quellbox.log", false);
    ASSERT_TRUE(sink.has_value()) << sink.error();
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "logs" / "deep" / ("quellbox.log." + today())));
}

TEST(RollingFileSink, WritesEachEventToTheFileOfItsUtcDayAndAppends) {
    testing::ScratchDir dir;
    dir.write("app.log.2025-01-31", "kept\n");
    auto sink = RollingFileSink::create(dir.path() / "app.log", false);
    ASSERT_TRUE(sink.has_value()) << sink.error();
    // One microsecond before this instant is 2025-01-31T23:59:59.999999Z, which belongs to the
    // January file; the instant itself opens the February one.
    auto midnight = sys_days(2025y / February / 1);
    log_at(**sink, midnight - microseconds(1), "last of january");
    log_at(**sink, midnight, "first of february");
    log_at(**sink, midnight + hours(23), "later that day");
    (*sink)->flush();

    EXPECT_EQ(read(dir.path() / "app.log.2025-01-31"),
              "kept\n2025-01-31T23:59:59.999999Z  INFO quellbox: last of january\n");
    EXPECT_EQ(read(dir.path() / "app.log.2025-02-01"),
              "2025-02-01T00:00:00.000000Z  INFO quellbox: first of february\n"
              "2025-02-01T23:00:00.000000Z  INFO quellbox: later that day\n");
}

TEST(RollingFileSink, LinesQueuedAtDestructionAreWritten) {
    testing::ScratchDir dir;
    {
        // No flush is called: the sink goes away at the end of this block, and its destruction
        // must bring out the 1000 lines counted below.
        auto sink = RollingFileSink::create(dir.path() / "app.log", false);
        ASSERT_TRUE(sink.has_value()) << sink.error();
        for (int i = 0; i < 1000; ++i) log_at(**sink, sys_days(2025y / March / 3), "line");
    }
    std::string content = read(dir.path() / "app.log.2025-03-03");
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1000);
}

TEST(RollingFileSink, ColourRuleAppliesToTheFileToo) {
    testing::ScratchDir dir;
    auto sink = RollingFileSink::create(dir.path() / "app.log", true);
    ASSERT_TRUE(sink.has_value()) << sink.error();
    log_at(**sink, sys_days(2025y / March / 3), "coloured");
    (*sink)->flush();
    // Escape followed by a bracket opens a terminal colour sequence.
    EXPECT_THAT(read(dir.path() / "app.log.2025-03-03"), HasSubstr("\x1b["));
}

TEST(RollingFileSink, FileThatCannotBeCreatedIsAnError) {
    testing::ScratchDir dir;
    // A regular file in the place of a directory makes creating anything below it fail.
    dir.write("occupied", "a file, not a directory");
    auto sink = RollingFileSink::create(dir.path() / "occupied" / "app.log", false);
    ASSERT_FALSE(sink.has_value());
    EXPECT_THAT(sink.error(), HasSubstr("Not a directory"));
}

}  // namespace
}  // namespace quellbox::log
