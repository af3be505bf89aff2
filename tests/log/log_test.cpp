/*
 * Exercises get and install against real files in scratch directories. The tests hold references
 * to loggers across install and check that success changes them in place while failure leaves them
 * as they were.
 */
#include "log/log.hpp"

#include <fmt/chrono.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "support/scratch_dir.hpp"

namespace quellbox::log {
namespace {

TEST(Log, InstallReachesLoggersMadeBeforeAndAfter) {
    spdlog::logger& early = get("quellbox::early");
    // Holds before a successful install in this process; loggers fetched later take the installed
    // filter's level, as elsewhere does below.
    EXPECT_EQ(early.level(), spdlog::level::off);

    testing::ScratchDir dir;
    auto installed = install(
        {.filter = "warn,quellbox=debug", .file = (dir.path() / "run.log").string(), .colour = false});
    ASSERT_TRUE(installed.has_value()) << installed.error();

    EXPECT_EQ(&get("quellbox::early"), &early);
    EXPECT_EQ(early.level(), spdlog::level::debug);
    EXPECT_EQ(get("elsewhere").level(), spdlog::level::warn);

    early.debug("seen {}", 1);
    early.trace("not seen");
    get("quellbox::late").info("seen {}", 2);
    // Queued lines must reach the file before it is read; flushing early's sinks is expected to
    // bring out late's line too.
    for (auto& sink : early.sinks()) sink->flush();

    std::ifstream file(dir.path() /
                       ("run.log." + fmt::format("{:%Y-%m-%d}", fmt::gmtime(std::time(nullptr)))));
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_THAT(content.str(), ::testing::ContainsRegex("^[0-9-]+T[0-9:.]+Z DEBUG quellbox::early: seen 1\n"
                                                        "[0-9-]+T[0-9:.]+Z  INFO quellbox::late: seen 2\n$"));
}

TEST(Log, UncreatableFileInstallsNothing) {
    spdlog::logger& logger = get("quellbox");
    // Compared with the state before the call, not with fixed values, because an earlier test may
    // have installed a filter.
    auto level = logger.level();
    auto sinks = logger.sinks();
    testing::ScratchDir dir;
    dir.write("occupied", "");
    auto installed = install({.filter = "trace", .file = (dir.path() / "occupied" / "x.log").string()});
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(logger.level(), level);
    EXPECT_EQ(logger.sinks(), sinks);
}

}  // namespace
}  // namespace quellbox::log
