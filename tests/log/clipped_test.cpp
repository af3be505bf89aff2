/*
 * Checks that a log line shows a text of up to 256 bytes whole and a longer one cut on a UTF-8
 * character boundary, followed by an ellipsis and the full length in bytes.
 */
#include "log/clipped.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.hpp"

namespace quellbox::log {
namespace {

using quellbox::testing::PrintTo;

// Repeats a whole piece, as std::string(n, c) can only repeat single bytes.
std::string times(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

struct ClipCase {
    std::string name;
    std::string text;
    std::string shown;  // what a log line holds
};

class ClippedText : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClippedText, KeepsAtMostTheLimitOnACharacterBoundaryAndNamesTheWholeLength) {
    const ClipCase& c = GetParam();
    EXPECT_EQ(fmt::format("model={}!", clipped(c.text)), "model=" + c.shown + "!");
}

// Two-byte letters: 1 + 127 * 2 = 255 bytes fit, and the next letter would end at 257, so it goes
// whole. Three- and four-byte letters stop at 254 in the same way (2 + 84 * 3, 2 + 63 * 4).
// Sixty-four four-byte letters fill 256 exactly and stay. Stray continuation bytes offer no
// boundary, so the cut ends at 256 - 3 = 253.
INSTANTIATE_TEST_SUITE_P(
    Log, ClippedText,
    ::testing::Values(
        ClipCase{"Empty", "", ""}, ClipCase{"AtTheLimit", std::string(256, 'a'), std::string(256, 'a')},
        ClipCase{"OneByteOver", std::string(257, 'a'), std::string(256, 'a') + "\u2026(257 bytes)"},
        ClipCase{"BodySized", std::string(2 << 20, 'm'), std::string(256, 'm') + "\u2026(2097152 bytes)"},
        // 'x' then two-byte letters: byte 256 continues the letter that began at 255.
        ClipCase{"TwoByteLetterAcrossTheCut", "x" + times("\u00e9", 200),
                 "x" + times("\u00e9", 127) + "\u2026(401 bytes)"},
        ClipCase{"ThreeByteLetterAcrossTheCut", "xy" + times("\u6a21", 100),
                 "xy" + times("\u6a21", 84) + "\u2026(302 bytes)"},
        ClipCase{"FourByteLetterAcrossTheCut", "xy" + times("\U0001F600", 100),
                 "xy" + times("\U0001F600", 63) + "\u2026(402 bytes)"},
        ClipCase{"FourByteLetterEndingAtTheCut", times("\U0001F600", 65),
                 times("\U0001F600", 64) + "\u2026(260 bytes)"},
        // Not UTF-8: the cut moves back at most three bytes.
        ClipCase{"StrayContinuationBytes", std::string(300, '\x80'),
                 std::string(253, '\x80') + "\u2026(300 bytes)"}));

}  // namespace
}  // namespace quellbox::log
