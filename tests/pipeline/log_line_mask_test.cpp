#include "pipeline/log_line_mask.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pipeline/line_shape.hpp"

namespace quellbox::pipeline {
namespace {

struct MaskCase {
    std::string a;
    std::string b;
    bool equal;            // once masked, white space byte for byte
    bool equal_any_width;  // once masked, any run of white space as one space
};

// Long enough that what follows lies past the first 64 bytes of the line.
const std::string kLongStart = "2024-05-01 12:00:01 worker-3 com.example.inventory.StockLevels reports: ";

// A digit decides whether hex letters are masked: "deadbeef0" goes as a whole, "face" stays. In
// "face1" only the digit goes, so it equals "face2" but not "fade1". Paths are masked too, yet
// "src/error.cpp" differs from "src/a.cpp" because a problem word inside a path still counts.
const MaskCase kCases[] = {
    {"took 12 ms", "took 345 ms", true, true},
    {"at 0x7ffd1234 in main", "at 0xdead in main", true, true},
    {"out[0x2]", "out[3]", true, true},
    {"x 0X1F", "x 7", true, true},
    {"id a1b2c3d4", "id 99", true, true},
    {"id deadbeef0", "id 1", true, true},
    {"face1", "face2", true, true},
    {"face1", "fade1", false, false},
    {"add face", "add fade", false, false},
    {"~~~^~~", "~^~~~~~~", true, true},
    {"done...", "done.", true, true},
    {"a  b", "a b", false, true},
    {"a\tb", "a b", false, true},
    {"  a", " a", false, true},
    {"a b", "a b ", false, false},
    {"a b", "ab", false, false},
    {"src/a.cpp:12: note", "lib/b.cpp:99: note", true, true},
    {"in src/error.cpp: x", "in src/a.cpp: x", false, false},
    {"in src/a.cpp: x", "in src/a.cpp: y", false, false},
    {"Unpacking gdb (13.1-3) ...", "Unpacking gdc (13.1-3) ...", false, false},
    {kLongStart + "value 17", kLongStart + "value 18", true, true},
    {kLongStart + "value 17", kLongStart + "valve 17", false, false},
    {kLongStart + "a  b", kLongStart + "a b", false, true},
    {kLongStart + "see /tmp/x1", kLongStart + "see /var/y", true, true},
    {kLongStart + "see /tmp/x1", kLongStart + "see tmp", false, false},
};

TEST(MaskedLines, CompareAndHashAlikeOnceMasked) {
    MaskedLineComparer comparer;
    MaskedLineHasher hasher;
    for (const MaskCase& c : kCases) {
        EXPECT_EQ(comparer.equal(c.a, c.b), c.equal) << c.a << " | " << c.b;
        EXPECT_EQ(comparer.equal(c.b, c.a), c.equal) << c.b << " | " << c.a;
        const bool same_hash =
            hasher.hash(c.a, carries_problem(c.a)) == hasher.hash(c.b, carries_problem(c.b));
        EXPECT_EQ(same_hash, c.equal_any_width) << c.a << " | " << c.b;
        // The summary only rules pairs out: lines equal once masked must never be told apart by it.
        if (c.equal_any_width) {
            EXPECT_EQ(letter_summary(c.a), letter_summary(c.b)) << c.a << " | " << c.b;
        }
    }
}

// The text is the same in both calls, so only the flag can make the hashes differ. Callers
// therefore have to pass the flag that belongs to the line.
TEST(MaskedLines, AProblemJoinsTheHash) {
    MaskedLineHasher hasher;
    EXPECT_NE(hasher.hash("step 3 done", true), hasher.hash("step 3 done", false));
}

// Equal summaries prove nothing, but the summary is useful only if it separates common pairs. The
// second pair shows that a masked path still leaves a trace in it.
TEST(MaskedLines, LetterSummaryTellsDifferentWordsApart) {
    EXPECT_NE(letter_summary("Unpacking gdb (13.1-3) ..."), letter_summary("Unpacking git (1:2.39) ..."));
    EXPECT_NE(letter_summary("see src/a.cpp"), letter_summary("see src"));
}

}  // namespace
}  // namespace quellbox::pipeline
