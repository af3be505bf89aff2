/*
 * Checks the mapping between text and the Intent and Route enumerations. Intent is tested in both
 * directions, with unmatched text falling back to UNKNOWN, while Route is only turned into text.
 */
#include "types/intent.hpp"

#include <gtest/gtest.h>

#include <string>

#include "types/route.hpp"

namespace quellbox::types {
namespace {

struct FromStrCase {
    std::string text;
    Intent intent;
};

void PrintTo(const FromStrCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class IntentFromStr : public testing::TestWithParam<FromStrCase> {};

TEST_P(IntentFromStr, UpperCasesFullyAndComparesExactly) {
    EXPECT_EQ(intent_from_str(GetParam().text), GetParam().intent);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IntentFromStr,
    testing::Values(
        FromStrCase{"SHELL", Intent::SHELL}, FromStrCase{"shell", Intent::SHELL},
        FromStrCase{"sHeLl", Intent::SHELL},
        FromStrCase{"\u017Fhell", Intent::SHELL},  // long s upper-cases to S
        FromStrCase{"simple_code", Intent::SIMPLE_CODE}, FromStrCase{"SimpleCode", Intent::SIMPLE_CODE},
        FromStrCase{"simplecode", Intent::SIMPLE_CODE}, FromStrCase{"simple-code", Intent::UNKNOWN},
        FromStrCase{"debug", Intent::DEBUG}, FromStrCase{"Architecture", Intent::ARCHITECTURE},
        FromStrCase{"exploration", Intent::EXPLORATION}, FromStrCase{"review", Intent::REVIEW},
        FromStrCase{"meta", Intent::META}, FromStrCase{"vision", Intent::VISION},
        FromStrCase{" SHELL", Intent::UNKNOWN}, FromStrCase{"SHELL\n", Intent::UNKNOWN},
        FromStrCase{"\"SHELL\"", Intent::UNKNOWN}, FromStrCase{"UNKNOWN", Intent::UNKNOWN},
        FromStrCase{"", Intent::UNKNOWN}, FromStrCase{"d\u0131ebug", Intent::UNKNOWN},
        FromStrCase{"\xff\xfe", Intent::UNKNOWN}, FromStrCase{std::string(100000, 'a'), Intent::UNKNOWN}));

TEST(IntentText, FollowsTheIndexOrder) {
    // The position in this array is the numeric value of the enumerator, so a new intent needs its
    // name inserted at the matching index. If kIntentCount grew beyond the array, the loop would
    // read past its end.
    const char* names[] = {"SHELL",  "SIMPLE_CODE", "DEBUG",  "ARCHITECTURE", "EXPLORATION",
                           "REVIEW", "META",        "VISION", "UNKNOWN"};
    for (std::size_t index = 0; index < kIntentCount; ++index) {
        const auto intent = static_cast<Intent>(index);
        EXPECT_EQ(to_string(intent), names[index]);
        // UNKNOWN is also the answer for unmatched text, so reading its name back would prove
        // nothing.
        if (intent != Intent::UNKNOWN) {
            EXPECT_EQ(intent_from_str(names[index]), intent);
        }
    }
}

TEST(RouteText, IsLowerCaseWithUnderscores) {
    EXPECT_EQ(to_string(Route::LOCAL_ONLY), "local_only");
    EXPECT_EQ(to_string(Route::LOCAL_THEN_REMOTE), "local_then_remote");
    EXPECT_EQ(to_string(Route::REMOTE_ONLY), "remote_only");
    EXPECT_EQ(to_string(Route::CACHED), "cached");
}

}  // namespace
}  // namespace quellbox::types
