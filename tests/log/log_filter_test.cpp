/*
 * Checks how filter text turns into a log level. Each table row is parsed with parse_or_info, and
 * level_for is then asked about one target, so a row exercises parsing and directive choice
 * together. Since parse_or_info answers unreadable text with info, a separate test calls parse
 * directly to tell failure from a real info filter.
 */
#include "log/log_filter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellbox::log {
namespace {

using spdlog::level::level_enum;

struct FilterCase {
    std::string filter;
    std::string target;
    level_enum expected;
};

// GoogleTest finds this through the argument's namespace and prints it for the parameter, for
// instance [error,debug]@quellbox.
void PrintTo(const FilterCase& c, std::ostream* out) { *out << "[" << c.filter << "]@" << c.target; }

class FilterLevel : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterLevel, ForTarget) {
    EXPECT_EQ(LogFilter::parse_or_info(GetParam().filter).level_for(GetParam().target), GetParam().expected);
}

// The three-part filter shows the choice: quellbox::llm matches two target directives and the
// longer gives debug, quellbox::pipeline falls under quellbox and gets warn, other matches none
// and gets the bare info. Between two bare levels, as in "error,debug", the later one counts. A
// filter with target directives alone leaves other targets off.
INSTANTIATE_TEST_SUITE_P(
    LogFilter, FilterLevel,
    ::testing::Values(
        FilterCase{"debug", "quellbox::server", spdlog::level::debug},
        FilterCase{"TRACE", "quellbox", spdlog::level::trace},
        FilterCase{"off", "quellbox", spdlog::level::off},
        FilterCase{"warn", "anything", spdlog::level::warn},
        FilterCase{"error", "quellbox", spdlog::level::err},
        // A target directive covers the target and those below it, at a "::" boundary only.
        FilterCase{"quellbox=debug", "quellbox", spdlog::level::debug},
        FilterCase{"quellbox=debug", "quellbox::server", spdlog::level::debug},
        FilterCase{"quellbox=debug", "quellboxer", spdlog::level::off},
        FilterCase{"quellbox::server=trace", "quellbox::config", spdlog::level::off},
        // The most specific directive wins, wherever it stands.
        FilterCase{"quellbox::server=trace,info", "quellbox::server", spdlog::level::trace},
        FilterCase{"info,quellbox=warn,quellbox::llm=debug", "quellbox::llm", spdlog::level::debug},
        FilterCase{"info,quellbox=warn,quellbox::llm=debug", "quellbox::pipeline", spdlog::level::warn},
        FilterCase{"info,quellbox=warn,quellbox::llm=debug", "other", spdlog::level::info},
        FilterCase{"info, quellbox = debug ,", "quellbox", spdlog::level::debug},
        FilterCase{"error,debug", "quellbox", spdlog::level::debug},
        // Text that does not parse gives "info" for everything.
        FilterCase{"quellbox=verbose", "quellbox", spdlog::level::info},
        FilterCase{"quellbox=verbose", "other", spdlog::level::info},
        FilterCase{"verbose", "quellbox", spdlog::level::info},
        FilterCase{"=debug", "quellbox", spdlog::level::info},
        FilterCase{"info,quellbox=", "quellbox::server", spdlog::level::info},
        // No directive at all lets errors through.
        FilterCase{"", "quellbox", spdlog::level::err}));

TEST(LogFilter, ParseTellsWhetherTheTextIsAFilter) {
    EXPECT_TRUE(LogFilter::parse("info,quellbox::server=debug").has_value());
    EXPECT_FALSE(LogFilter::parse("quellbox=loud").has_value());
}

}  // namespace
}  // namespace quellbox::log
