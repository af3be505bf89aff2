// Which road a chat request takes, from its stream flag, its headers and the configured local model.
#include <gtest/gtest.h>

#include "server/chat_handler.hpp"

namespace quellbox::server {
namespace {

// Calls choose_road directly, one table row at a time, with no server or connection involved. A
// row holds the inputs and the single road expected, and the one test body builds a config and a
// request from it. Rows that meet two conditions at once pin which wins, and the near misses pin
// how exact a match must be.
struct RoadCase {
    std::string name;
    std::string model;
    std::optional<bool> stream;
    http::Headers headers;
    Road road;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RoadCase; a failing case then prints its name.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class ChooseRoad : public testing::TestWithParam<RoadCase> {};

// A request that meets no condition falls through to Road::Pipeline. A stream flag of false counts
// the same as an absent one.
TEST_P(ChooseRoad, FollowsStreamThenBypassThenLocalModel) {
    const RoadCase& c = GetParam();
    config::Config config;
    // The comparison with this name is exact: "LOCAL-MODEL" and "local-model " with a trailing
    // space both go to Road::Pipeline.
    config.llm.model = "local-model";
    types::ChatCompletionRequest request{.model = c.model, .stream = c.stream};
    EXPECT_EQ(choose_road(request, c.headers, config), c.road);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ChooseRoad,
    testing::Values(
        RoadCase{"Plain", "m", std::nullopt, {}, Road::Pipeline},
        RoadCase{"StreamFalse", "m", false, {}, Road::Pipeline},
        RoadCase{"Stream", "m", true, {}, Road::Stream},
        RoadCase{"StreamWinsOverBypass", "m", true, {{"x-quellbox-bypass", "true"}}, Road::Stream},
        RoadCase{"StreamOfTheLocalModel", "local-model", true, {}, Road::Stream},
        RoadCase{"Bypass", "m", std::nullopt, {{"x-quellbox-bypass", "true"}}, Road::Bypass},
        RoadCase{"BypassIgnoresAsciiCase", "m", false, {{"X-Quellbox-Bypass", "TrUe"}}, Road::Bypass},
        RoadCase{"BypassWinsOverLocalModel",
                 "local-model",
                 std::nullopt,
                 {{"x-quellbox-bypass", "TRUE"}},
                 Road::Bypass},
        RoadCase{"BypassOne", "m", std::nullopt, {{"x-quellbox-bypass", "1"}}, Road::Pipeline},
        RoadCase{"BypassYes", "m", std::nullopt, {{"x-quellbox-bypass", "yes"}}, Road::Pipeline},
        RoadCase{"BypassWithSpace", "m", std::nullopt, {{"x-quellbox-bypass", " true"}}, Road::Pipeline},
        RoadCase{"OnlyTheFirstBypassHeader",
                 "m",
                 std::nullopt,
                 {{"x-quellbox-bypass", "no"}, {"x-quellbox-bypass", "true"}},
                 Road::Pipeline},
        RoadCase{"BypassNonAscii", "m", std::nullopt, {{"x-quellbox-bypass", "tru\xc3\xa9"}}, Road::Pipeline},
        RoadCase{"LocalModel", "local-model", std::nullopt, {}, Road::LocalModel},
        RoadCase{"LocalModelOtherCase", "LOCAL-MODEL", std::nullopt, {}, Road::Pipeline},
        RoadCase{"LocalModelPrefix", "local-model ", std::nullopt, {}, Road::Pipeline}),
    [](const testing::TestParamInfo<RoadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quellbox::server
