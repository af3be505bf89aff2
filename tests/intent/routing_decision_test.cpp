#include "intent/routing_decision.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace quellbox::intent {
namespace {

using quellbox::testing::LogCapture;
using quellbox::testing::LogLine;
using types::Intent;
using types::Route;

// NaN compares false with every number, so neither a NaN confidence nor a NaN threshold can pass
// the trust check.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

config::RoutingConfig settings(std::vector<std::string> local, std::vector<std::string> remote,
                               float threshold, bool fallback_to_remote) {
    return {std::move(local), std::move(remote), threshold, fallback_to_remote};
}

// The cases below place the default threshold above 0.75 and at or below 0.8: DEBUG at 0.75 falls
// back, VISION at 0.8 is trusted.
const config::RoutingConfig kDefaults;
// Empty lists keep the explicit steps out of play, so SHELL and META also get as far as the
// threshold and the choice by intent.
const config::RoutingConfig kNoLists = settings({}, {}, 0.8F, true);
const config::RoutingConfig kNoListsLocalFallback = settings({}, {}, 0.8F, false);

struct Case {
    const char* name;
    config::RoutingConfig routing;
    Intent intent;
    float confidence;
    Route route;
    std::string line;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case; a
// failure then prints the case name instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RoutingDecisionTest : public ::testing::TestWithParam<Case> {};

TEST_P(RoutingDecisionTest, RoutesAndSaysWhy) {
    const Case& c = GetParam();
    LogCapture logs{log::kIntent};
    const types::IntentClassification classification{c.intent, c.confidence, "because", std::nullopt};
    EXPECT_EQ(make_routing_decision(c.routing, classification), c.route);
    EXPECT_EQ(logs.lines(),
              (std::vector<LogLine>{{std::string(log::kIntent), spdlog::level::debug, c.line}}));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RoutingDecisionTest,
    ::testing::Values(
        Case{"1_local_list", kDefaults, Intent::SHELL, 0.8F, Route::LOCAL_ONLY,
             "Routing: SHELL -> LOCAL_ONLY (explicit)"},
        Case{"1_local_list_beats_zero_confidence", kDefaults, Intent::META, 0.0F, Route::LOCAL_ONLY,
             "Routing: META -> LOCAL_ONLY (explicit)"},
        Case{"2_remote_list", kDefaults, Intent::EXPLORATION, 0.7F, Route::REMOTE_ONLY,
             "Routing: EXPLORATION -> REMOTE_ONLY (explicit)"},
        Case{"3_untrusted_to_remote", kDefaults, Intent::DEBUG, 0.75F, Route::REMOTE_ONLY,
             "Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"},
        Case{"3_unknown_is_untrusted_first", kDefaults, Intent::UNKNOWN, 0.3F, Route::REMOTE_ONLY,
             "Routing: UNKNOWN (0.3) -> REMOTE_ONLY (low confidence fallback)"},
        Case{"4_untrusted_local_first", kNoListsLocalFallback, Intent::SIMPLE_CODE, 0.7F,
             Route::LOCAL_THEN_REMOTE, "Routing: SIMPLE_CODE (0.7) -> LOCAL_THEN_REMOTE (low confidence)"},
        Case{"4_untrusted_shell_stays_off_the_local_route", kNoListsLocalFallback, Intent::SHELL, 0.5F,
             Route::LOCAL_THEN_REMOTE, "Routing: SHELL (0.5) -> LOCAL_THEN_REMOTE (low confidence)"},
        Case{"5_shell", kNoLists, Intent::SHELL, 0.8F, Route::LOCAL_ONLY,
             "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
        Case{"5_meta", kNoLists, Intent::META, 0.9F, Route::LOCAL_ONLY,
             "Routing: META -> LOCAL_ONLY (high confidence)"},
        Case{"6_debug_at_exactly_the_threshold", kNoLists, Intent::DEBUG, 0.8F, Route::LOCAL_THEN_REMOTE,
             "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
        Case{"6_review", kNoLists, Intent::REVIEW, 1.0F, Route::LOCAL_THEN_REMOTE,
             "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
        Case{"7_architecture", kNoLists, Intent::ARCHITECTURE, 0.9F, Route::REMOTE_ONLY,
             "Routing: ARCHITECTURE -> REMOTE_ONLY"},
        Case{"7_exploration", kNoLists, Intent::EXPLORATION, 0.9F, Route::REMOTE_ONLY,
             "Routing: EXPLORATION -> REMOTE_ONLY"},
        Case{"8_simple_code", kNoLists, Intent::SIMPLE_CODE, 0.8F, Route::LOCAL_THEN_REMOTE,
             "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
        Case{"9_vision_with_the_defaults", kDefaults, Intent::VISION, 0.8F, Route::LOCAL_THEN_REMOTE,
             "Routing: VISION -> LOCAL_THEN_REMOTE"},
        Case{"10_trusted_unknown_to_remote", settings({}, {}, 0.3F, true), Intent::UNKNOWN, 0.3F,
             Route::REMOTE_ONLY, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
        Case{"11_trusted_unknown_local_first", settings({}, {}, 0.3F, false), Intent::UNKNOWN, 0.3F,
             Route::LOCAL_THEN_REMOTE, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
        Case{"5_zero_threshold_trusts_zero", settings({}, {}, 0.0F, true), Intent::SHELL, 0.0F,
             Route::LOCAL_ONLY, "Routing: SHELL -> LOCAL_ONLY (high confidence)"}),
    [](const auto& info) { return "step_" + std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Lists, RoutingDecisionTest,
    ::testing::Values(
        Case{"ascii_case_folded", settings({"shell"}, {}, 0.8F, true), Intent::SHELL, 0.1F, Route::LOCAL_ONLY,
             "Routing: SHELL -> LOCAL_ONLY (explicit)"},
        Case{"mixed_case_remote", settings({}, {"Simple_Code"}, 0.8F, true), Intent::SIMPLE_CODE, 0.1F,
             Route::REMOTE_ONLY, "Routing: SIMPLE_CODE -> REMOTE_ONLY (explicit)"},
        Case{"other_spelling_does_not_match", settings({"SIMPLECODE"}, {}, 0.8F, true), Intent::SIMPLE_CODE,
             0.9F, Route::LOCAL_THEN_REMOTE, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
        Case{"trailing_space_does_not_match", settings({"DEBUG "}, {}, 0.8F, true), Intent::DEBUG, 0.9F,
             Route::LOCAL_THEN_REMOTE, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
        // Only A-Z fold: the long s is not an s, although it upper-cases to S.
        Case{"no_unicode_folding", settings({"\u017FHELL"}, {}, 0.8F, true), Intent::SHELL, 0.9F,
             Route::LOCAL_ONLY, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
        Case{"both_lists_local_wins", settings({"REVIEW"}, {"review"}, 0.8F, true), Intent::REVIEW, 0.9F,
             Route::LOCAL_ONLY, "Routing: REVIEW -> LOCAL_ONLY (explicit)"}),
    [](const auto& info) { return "list_" + std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Confidences, RoutingDecisionTest,
    ::testing::Values(Case{"nan_never_trusted", kNoLists, Intent::SHELL, kNaN, Route::REMOTE_ONLY,
                           "Routing: SHELL (nan) -> REMOTE_ONLY (low confidence fallback)"},
                      Case{"nan_threshold_trusts_nothing", settings({}, {}, kNaN, false), Intent::META, 1.0F,
                           Route::LOCAL_THEN_REMOTE,
                           "Routing: META (1) -> LOCAL_THEN_REMOTE (low confidence)"},
                      Case{"just_below_in_32_bits", kNoLists, Intent::DEBUG, std::nextafter(0.8F, 0.0F),
                           Route::REMOTE_ONLY,
                           "Routing: DEBUG (0.79999995) -> REMOTE_ONLY (low confidence fallback)"},
                      Case{"tiny_without_exponent", kNoLists, Intent::DEBUG, 1e-7F, Route::REMOTE_ONLY,
                           "Routing: DEBUG (0.0000001) -> REMOTE_ONLY (low confidence fallback)"},
                      Case{"negative", kNoLists, Intent::VISION, -3.0F, Route::REMOTE_ONLY,
                           "Routing: VISION (-3) -> REMOTE_ONLY (low confidence fallback)"},
                      Case{"unclamped_above_one_is_trusted", kNoLists, Intent::VISION, 1.7F,
                           Route::LOCAL_THEN_REMOTE, "Routing: VISION -> LOCAL_THEN_REMOTE"}),
    [](const auto& info) { return "confidence_" + std::string(info.param.name); });

}  // namespace
}  // namespace quellbox::intent
