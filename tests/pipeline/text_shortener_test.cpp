#include "pipeline/text_shortener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "pipeline/shortening_marker.hpp"
#include "pipeline/text_lines.hpp"
#include "support/case_name.hpp"
#include "types/utf8.hpp"

namespace quellbox::pipeline {
namespace {

using config::TextCompressionConfig;
using config::TextCompressionMode;
using quellbox::testing::PrintTo;
using types::ShortenedKind;

// Small limits, so that small fixtures show every rule.
TextCompressionConfig structured() {
    return {.mode = TextCompressionMode::structured,
            .max_files_in_listing = 3,
            .keep_last_lines = 2,
            .max_lines_per_file = 4,
            .max_diff_hunks = 1,
            .include_file_sizes = true,
            .include_timestamps = false};
}

// Every limit 0: whatever can be cut is.
TextCompressionConfig nothing_spared() {
    return {.mode = TextCompressionMode::structured,
            .max_files_in_listing = 0,
            .keep_last_lines = 0,
            .max_lines_per_file = 0,
            .max_diff_hunks = 0,
            .include_file_sizes = false,
            .include_timestamps = false};
}

std::string lines_of(std::string_view prefix, int from, int to, std::string_view suffix = "") {
    std::string text;
    for (int i = from; i <= to; ++i)
        text += std::string(prefix) + std::to_string(i) + std::string(suffix) + "\n";
    return text;
}

// The config comes last and has a default, so a case names one only when it needs other limits; it
// then builds it in place with a lambda that is called at once.
struct ShortenCase {
    std::string name;
    std::string text;
    std::string expected;
    TextCompressionConfig config = structured();
};

class StructuredShortening : public ::testing::TestWithParam<ShortenCase> {};

// The second pass matters because a marker, or what is left of a block, could be taken for new
// content and be cut once more.
TEST_P(StructuredShortening, KeepsWhatTheRuleOfEachKindSays) {
    const ShortenCase& c = GetParam();
    const ShortenedText once = shorten_text(c.text, c.config);
    EXPECT_EQ(once.text, c.expected);
    // A second pass over the result changes nothing.
    EXPECT_EQ(shorten_text(once.text, c.config).text, once.text);
}

// Three hunks over two files: two in a.c, one in b.c. The first header promises two old and two
// new lines, which the removed, the added and the shared line fill exactly. A header without
// counts, as in -10 +10, means one line on each side, and -5,0 means no old line.
const std::string kDiff =
    "diff --git a/src/a.c b/src/a.c\n"
    "index 1..2 100644\n"
    "--- a/src/a.c\n"
    "+++ b/src/a.c\n"
    "@@ -1,2 +1,2 @@\n"
    "--- old dashes\n"  // a removed line that looks like a file header
    "+++ new dashes\n"
    " same\n"
    "@@ -10 +10 @@\n"
    "-x\n"
    "+y\n"
    "diff --git a/src/b.c b/src/b.c\n"
    "--- a/src/b.c\n"
    "+++ b/src/b.c\n"
    "@@ -5,0 +6 @@\n"
    "+added\n";

INSTANTIATE_TEST_SUITE_P(
    Code, StructuredShortening,
    ::testing::Values(
        ShortenCase{"AtTheLimitWhole", "Here:\n```c\n" + lines_of("a", 1, 4, ";") + "```\nWhy?",
                    "Here:\n```c\n" + lines_of("a", 1, 4, ";") + "```\nWhy?"},
        ShortenCase{"HeadAndTail", "Here:\n```c\n" + lines_of("a", 1, 9, ";") + "```\nWhy?",
                    "Here:\n```c\na1;\na2;\n[5 lines omitted]\na8;\na9;\n```\nWhy?"},
        ShortenCase{"UnterminatedFence", "```\n" + lines_of("int v", 1, 9, ";") + "\nFix it?",
                    "```\nint v1;\nint v2;\n[5 lines omitted]\nint v8;\nint v9;\n\nFix it?"},
        ShortenCase{"CrlfBecomesLfOnlyWhenCut", "```\r\n" + lines_of("value_", 1, 6, ";\r") + "```\r\nq\r\n",
                    "```\nvalue_1;\nvalue_2;\n[2 lines omitted]\nvalue_5;\nvalue_6;\n```\nq\n"},
        // All of them: one kept would end the line read back, one fewer on every pass.
        ShortenCase{"EveryReturnBeforeALineFeedGoesWhenCut",
                    "```\r\n" + lines_of("value_", 1, 6, ";\r\r") + "```\r\r\r\nq\r\r\n",
                    "```\nvalue_1;\nvalue_2;\n[2 lines omitted]\nvalue_5;\nvalue_6;\n```\nq\n"},
        // Cutting two short lines would cost more than it saves.
        ShortenCase{"NotShorterStaysWhole", "```\r\n" + lines_of("b", 1, 6, ";\r") + "```\r\nq",
                    "```\r\n" + lines_of("b", 1, 6, ";\r") + "```\r\nq"},
        ShortenCase{"LimitZeroLeavesTheMarker", "```\n" + lines_of("constant_", 1, 3, ";") + "```\nq",
                    "```\n[3 lines omitted]\n```\nq",
                    [] {
                        auto c = structured();
                        c.max_lines_per_file = 0;
                        return c;
                    }()},
        // The fence-like line that ended the last paragraph is cut; its marker must end it on the next
        // pass, or the line kept before it reads as a listing with the names below and is cut.
        ShortenCase{
            "CutFenceLikeLineBeforeTheLastParagraph",
            "```\n```text the first pass keeps, longer than any marker\n```cpp with a long info string\n"
            "main.c\nutil.c\n",
            "```\n```text the first pass keeps, longer than any marker\n[1 lines omitted]\nmain.c\nutil.c\n",
            [] {
                auto c = structured();
                c.max_files_in_listing = 0;
                c.max_lines_per_file = 1;
                return c;
            }()}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Diff, StructuredShortening,
    ::testing::Values(
        // Hunk line counts, not shapes, say where a hunk ends; the second file loses its only hunk.
        ShortenCase{
            "FirstHunksThenACount", kDiff + "\nReview?",
            "diff --git a/src/a.c b/src/a.c\nindex 1..2 100644\n--- a/src/a.c\n+++ b/src/a.c\n"
            "@@ -1,2 +1,2 @@\n--- old dashes\n+++ new dashes\n same\n[2 more hunks in 2 files]\n\nReview?"},
        ShortenCase{"WithinTheLimitWhole", kDiff + "\nReview?", kDiff + "\nReview?",
                    [] {
                        auto c = structured();
                        c.max_diff_hunks = 3;
                        return c;
                    }()},
        ShortenCase{
            "NoHunksAtAll",
            "```diff\ndiff --git a/i.png b/i.png\nBinary files a/i.png and b/i.png differ\n```\nok?",
            "```diff\ndiff --git a/i.png b/i.png\nBinary files a/i.png and b/i.png differ\n```\nok?"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Listing, StructuredShortening,
    ::testing::Values(
        ShortenCase{
            "LongListingWithoutTimes",
            "total 20\n-rw-r--r--  1 dev dev  120 Jan  1 10:00 a.c\n-rw-r--r--  1 dev dev 4300 Feb 12  2023 "
            "b c.c\n"
            "lrwxrwxrwx  1 dev dev    5 Mar  3 09:15 l -> a.c\n-rw-r--r--  1 dev dev    7 Mar  3 09:15 d.c\n"
            "-rw-r--r--  1 dev dev    9 Mar  3 09:15 e.c\n\nWhich is big?",
            "total 20\n-rw-r--r-- 1 dev dev 120 a.c\n-rw-r--r-- 1 dev dev 4300 b c.c\n"
            "lrwxrwxrwx 1 dev dev 5 l -> a.c\n[2 more entries in 1 folders: . (2)]\n\nWhich is big?"},
        // Without its time, "Jan  2 03:00 x" would read as a time and a name on the next pass.
        ShortenCase{
            "NameThatReadsAsATimeKeepsItsEntry",
            "-rw-r--r--  1 dev dev  120 Jan  1 10:00 Jan  2 03:00 x\n-rw-r--r--  1 dev dev  7 Jan  1 10:00 "
            "a.c\n"
            "-rw-r--r--  1 dev dev  8 Jan  1 10:00 b.c\n-rw-r--r--  1 dev dev  9 Jan  1 10:00 c.c\n\nok?",
            "-rw-r--r--  1 dev dev  120 Jan  1 10:00 Jan  2 03:00 x\n-rw-r--r-- 1 dev dev 7 a.c\n"
            "-rw-r--r-- 1 dev dev 8 b.c\n[1 more entries in 1 folders: . (1)]\n\nok?"},
        ShortenCase{
            "TimesWithoutSizes",
            "drwxr-xr-x 2 dev dev 4096 2024-03-01 10:00 src\n-rw-r--r-- 1 dev dev 10 2024-03-02 11:00 "
            "x\n\nok?",
            "drwxr-xr-x 2 dev dev 2024-03-01 10:00 src\n-rw-r--r-- 1 dev dev 2024-03-02 11:00 x\n\nok?",
            [] {
                auto c = structured();
                c.include_file_sizes = false;
                c.include_timestamps = true;
                return c;
            }()},
        ShortenCase{
            "RecursiveListingCountsByFolder",
            ".:\nsrc\ntests\n\n./src:\na.c\nb.c\n\n./tests:\n" + lines_of("test_", 1, 9, ".c") +
                "\nWhere are the tests?",
            ".:\nsrc\ntests\n\n./src:\na.c\n[10 more entries in 2 folders: ./tests (9), ./src (1)]\n\n"
            "Where are the tests?"},
        // What is left is too little to look like a listing; its marker still says it is one.
        ShortenCase{"LimitZeroLeavesHeadingsAndTheCount",
                    "src:\ntotal 48\n-rw-r--r-- 1 dev dev 4096 Jan  1 10:00 some_long_file_name.cpp\n"
                    "-rw-r--r-- 1 dev dev 4096 Jan  1 10:00 another_long_file_name.cpp\n\nq?",
                    "src:\ntotal 48\n[2 more entries in 1 folders: src (2)]\n\nq?",
                    [] {
                        auto c = structured();
                        c.max_files_in_listing = 0;
                        return c;
                    }()},
        ShortenCase{"FindCountsByFolder",
                    "./src/a.c\n./src/b.c\n./README\n" + lines_of("./tests/test_", 1, 6, ".c") + "\nq?",
                    "./src/a.c\n./src/b.c\n./README\n[6 more entries in 1 folders: ./tests (6)]\n\nq?"},
        ShortenCase{"Tree",
                    ".\n\u251c\u2500\u2500 src\n\u2502\u00a0\u00a0 \u251c\u2500\u2500 "
                    "a.c\n\u2502\u00a0\u00a0 \u2514\u2500\u2500 b.c\n"
                    "\u2514\u2500\u2500 tests\n" +
                        lines_of("    \u251c\u2500\u2500 test_", 1, 6, ".c") +
                        "\n2 directories, 8 files\n\nq?",
                    ".\n\u251c\u2500\u2500 src\n\u2502\u00a0\u00a0 \u251c\u2500\u2500 "
                    "a.c\n\u2502\u00a0\u00a0 \u2514\u2500\u2500 b.c\n"
                    "[7 more entries in 2 folders: tests (6), . (1)]\n\n2 directories, 8 files\n\nq?"},
        ShortenCase{
            "GitStatus",
            "On branch main\nChanges not staged for commit:\n  (use \"git add <file>...\" to update)\n"
            "\tmodified:   src/a.c\n\tmodified:   src/b.c\n\tdeleted:    src/c.c\n" +
                lines_of("\tmodified:   docs/guide_", 1, 5, ".md") + "\nok?",
            "On branch main\nChanges not staged for commit:\n  (use \"git add <file>...\" to update)\n"
            "\tmodified:   src/a.c\n\tmodified:   src/b.c\n\tdeleted:    src/c.c\n"
            "[5 more entries in 1 folders: docs (5)]\n\nok?"}),
    [](const auto& info) { return info.param.name; });

// A round of a build whose first two pairs of lines repeat once masked.
const std::string kBuildRound =
    "10:00:01 compiling src/parser/expressions.c with all checks on\n10:00:01 compiled in 120 ms, 0 notes\n"
    "10:00:02 compiling src/parser/statements.c with all checks on\n10:00:02 compiled in 95 ms, 0 notes\n"
    "10:00:03 link bin/app\n10:00:03 done\n";

INSTANTIATE_TEST_SUITE_P(
    Log, StructuredShortening,
    ::testing::Values(
        ShortenCase{
            "RunsOfMaskedEqualLines",
            "```\n" + lines_of("2024-05-01 10:00:0", 1, 6, " GET /api/item/7 took 3ms") + "```\nslow?",
            "```\n2024-05-01 10:00:01 GET /api/item/7 took 3ms\n[repeated 6 times]\n```\nslow?"},
        ShortenCase{"ProblemsWithContext",
                    "```\n10:00:00 start\n" + lines_of("10:00:0", 1, 3, " step ok") +
                        "10:00:05 prepare x\n10:00:06 ERROR: disk full\n10:00:07 retry x\n" +
                        lines_of("10:00:1", 1, 3, " after ok") + "10:00:20 end\n```\nWhy?",
                    "```\n10:00:00 start\n[3 lines omitted]\n10:00:05 prepare x\n10:00:06 ERROR: disk full\n"
                    "10:00:07 retry x\n[3 lines omitted]\n10:00:20 end\n```\nWhy?",
                    [] {
                        auto c = structured();
                        c.max_lines_per_file = 3;
                        return c;
                    }()},
        // Lines that differ in a path are one run, unless the path names a problem.
        ShortenCase{"PathNamingAProblemStaysApart",
                    "```\n[ 1%] Building src/a.c\n[ 2%] Building src/b.c\n[ 3%] Building src/error.c\n[ 4%] "
                    "Building src/d.c\n"
                    "[ 5%] Building src/e.c\n```\nq",
                    "```\n[ 1%] Building src/a.c\n[repeated 2 times]\n[ 3%] Building src/error.c\n[ 4%] "
                    "Building src/d.c\n"
                    "[repeated 2 times]\n```\nq"},
        // The pair that repeats inside the group stays as it is: the group's first occurrence is kept
        // whole, on a second pass too.
        ShortenCase{"RepeatInsideAFoldedGroupStays", "```\n" + kBuildRound + kBuildRound + "```\nWhy twice?",
                    "```\n" + kBuildRound + "[previous 6 lines repeated 1 more times]\n```\nWhy twice?",
                    [] {
                        auto c = structured();
                        c.max_lines_per_file = 10;
                        return c;
                    }()},
        ShortenCase{"ShortLogWhole", "```\n2024-01-01 a\n2024-01-01 WARN b\n```\nq",
                    "```\n2024-01-01 a\n2024-01-01 WARN b\n```\nq"},
        // Cut to its first and last lines, the log no longer looks like one; a second pass must not take
        // it for code and cut it again.
        ShortenCase{"LogThatLosesItsShapeWhenCut",
                    "```\n10:00:01 start\n10:00:02 step 1\n10:00;a\r\nb\rc\n\nfo",
                    "```\n10:00:01 start\n[2 lines omitted]\nb\rc\n\nfo",
                    [] {
                        auto c = structured();
                        c.max_lines_per_file = 1;
                        return c;
                    }()}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Prose, StructuredShortening,
    ::testing::Values(
        ShortenCase{"NeverCut", lines_of("This is sentence number ", 1, 50, "."),
                    lines_of("This is sentence number ", 1, 50, ".")},
        // Whatever the message ends with goes whole.
        ShortenCase{"LastParagraphWhole",
                    "```\n" + lines_of("xvalue", 1, 8, ";") + "```\n\n" + lines_of("y", 1, 9, ";"),
                    "```\nxvalue1;\nxvalue2;\n[4 lines omitted]\nxvalue7;\nxvalue8;\n```\n\n" +
                        lines_of("y", 1, 9, ";")},
        // Blank lines after it change nothing, nor does a cut block before it.
        ShortenCase{"LastParagraphAfterACutFence",
                    "Here:\n```\nint a;\nint b;\nint c;\nint d;\n```\n    auto config = read(*text);\n\n",
                    "Here:\n```\n[4 lines omitted]\n```\n    auto config = read(*text);\n\n",
                    nothing_spared()},
        // Whether the last paragraph joins the code before it depends on what is left of that code: a
        // second pass, which finds it cut, must still leave the last paragraph whole.
        ShortenCase{"LastParagraphAfterCodeItJoined",
                    "    Which is: 3257\n#include <a.hpp>\n\n    auto config = read(*text);\n\n",
                    "[2 lines omitted]\n\n    auto config = read(*text);\n\n", nothing_spared()}),
    [](const auto& info) { return info.param.name; });

TEST(ShortenText, CountsTheBytesRemovedByKind) {
    const std::string code = "```\n" + lines_of("a", 1, 9, ";") + "```\n";
    const std::string text = "Intro.\n" + code + "\n" + kDiff + "\nWhy?";
    const ShortenedText result = shorten_text(text, structured());
    const auto removed = [&](ShortenedKind kind) {
        return result.removed_by_kind[static_cast<std::size_t>(kind)];
    };
    EXPECT_EQ(removed(ShortenedKind::code),
              std::string("a3;\na4;\na5;\na6;\na7;\n").size() - std::string("[5 lines omitted]\n").size());
    EXPECT_GT(removed(ShortenedKind::diff), 0u);
    EXPECT_EQ(removed(ShortenedKind::message), 0u);
    EXPECT_EQ(removed(ShortenedKind::log), 0u);
    EXPECT_EQ(std::accumulate(result.removed_by_kind.begin(), result.removed_by_kind.end(), std::uint64_t{0}),
              text.size() - result.text.size());

    TextCompressionConfig lines_mode = structured();
    lines_mode.mode = TextCompressionMode::lines;
    const ShortenedText cut = shorten_text(text, lines_mode);
    EXPECT_EQ(cut.removed_by_kind[static_cast<std::size_t>(ShortenedKind::message)],
              text.size() - cut.text.size());
}

// ---- Properties on hostile input, in both modes ----

using quellbox::types::is_valid_utf8;

bool is_any_marker(std::string_view line) {
    return is_shortening_marker(line) || line.starts_with("[Output truncated: ");
}

struct HostileCase {
    std::string name;
    std::string text;
};

class HostileInput : public ::testing::TestWithParam<std::tuple<HostileCase, TextCompressionMode>> {};

TEST_P(HostileInput, NeverGrowsNeverSplitsACharacterAndSettles) {
    const auto& [c, mode] = GetParam();
    TextCompressionConfig config = structured();
    config.mode = mode;
    const ShortenedText result = shorten_text(c.text, config);

    std::vector<std::string_view> input_lines = split_lines(c.text);
    std::ranges::sort(input_lines);
    std::size_t marker_bytes = 0;
    for (std::string_view line : split_lines(result.text)) {
        if (is_any_marker(line) && !std::ranges::binary_search(input_lines, line)) {
            marker_bytes += line.size() + 1;
            continue;
        }
        // Every other line is a whole line of the input: nothing was cut inside a line.
        ASSERT_TRUE(std::ranges::binary_search(input_lines, line)) << line.substr(0, 80);
    }
    // One line feed may be added where the input's last line had none.
    EXPECT_LE(result.text.size(), c.text.size() + marker_bytes + 1);
    if (is_valid_utf8(c.text)) {
        EXPECT_TRUE(is_valid_utf8(result.text));
    }
    if (mode == TextCompressionMode::structured) {
        EXPECT_EQ(shorten_text(result.text, config).text, result.text);
    }
}

std::vector<HostileCase> hostile_cases() {
    std::string multibyte_code = "```\n";
    for (int i = 0; i < 40; ++i)
        multibyte_code += "const char* s" + std::to_string(i) + " = \"\u00e9\u20ac\U0001F600\";\n";
    multibyte_code += "```\nWhat breaks?";
    std::string carriage_progress;
    for (int i = 0; i < 200; ++i) carriage_progress += "progress " + std::to_string(i) + "%\r";
    std::string mixed_log;
    for (int i = 0; i < 300; ++i) {
        mixed_log += "2024-01-01 10:00:" + std::to_string(i % 60) + " worker " + std::to_string(i % 7) +
                     " \xff\xfe ok\n";
        if (i % 50 == 7) mixed_log += "2024-01-01 10:00:00 ERROR \xc3 truncated sequence\n";
    }
    return {
        {"InvalidUtf8", "```\n" + std::string(60, '\n') + "\xff\xfe\xfd\n\xc3\n\xe2\x82\n" +
                            lines_of("\xf0\x9f", 1, 40) + "```\n\xff?"},
        {"InvalidUtf8Log", mixed_log + "\nWhy?"},
        {"MultibyteCharacters", multibyte_code},
        {"LoneCarriageReturns", carriage_progress + "\ndone\r"},
        {"TenMegabyteLine", std::string(10'000'000, 'x') + "\n\u00e9\nWhy is this line so long?"},
        {"TenMegabyteLineInAFence",
         "```\n" + std::string(10'000'000, '\xc3') + "\n" + lines_of("y", 1, 20, ";") + "```\nq"},
        {"MillionEmptyLines", std::string(1'000'000, '\n')},
        {"MillionEmptyLinesInAFence", "```\n" + std::string(1'000'000, '\n') + "```\nq"},
        {"UnterminatedFences", "```\n" + lines_of("a", 1, 30, ";") + "~~~~\n" + lines_of("b", 1, 30, ";")},
        {"DiffWithoutHunks", "diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n\nWhy empty?"},
        {"HunkHeaderWithoutCounts",
         "```diff\n@@ -\n@@ -x,y +z @@\n-a\n+b\n@@ -1,99999999999999999999 +1 @@\n-c\n"
         "@@ -1,-9223372036854775808 +1,18446744073709551615 @@\n-d\n```\nq"},
        // A diff that runs into the last paragraph, cut with a hunk limit of 0 and 1.
        {"DiffRunningIntoTheLastParagraph",
         "diff --git a/x b/x#\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n$---\xff\xff new\n same\x1a@@ -8 +9 "
         "@@\n-a\n+b\n\n"
         "ox\n+++ b/x\n@@ -1,2 +1,2 @@\n$---\xff\xff new\n samek?"},
        {"MarkersInTheInput", "```\n[3 lines omitted]\n[repeated 2 times]\n[repeated 2 times]\n" +
                                  lines_of("z", 1, 9, ";") +
                                  "[previous 99999999999999999999999 lines repeated 1 more times]\n```\nq"},
        {"Empty", ""},
    };
}

INSTANTIATE_TEST_SUITE_P(BadInput, HostileInput,
                         ::testing::Combine(::testing::ValuesIn(hostile_cases()),
                                            ::testing::Values(TextCompressionMode::lines,
                                                              TextCompressionMode::structured)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) == TextCompressionMode::lines ? "_Lines"
                                                                                           : "_Structured");
                         });

}  // namespace
}  // namespace quellbox::pipeline
