#include "pipeline/text_blocks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pipeline/text_lines.hpp"
#include "support/case_name.hpp"

namespace quellbox::pipeline {
namespace {

using quellbox::testing::PrintTo;

// One letter per line: Prose, Code, Diff, Listing, loG.
std::string kinds_per_line(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    std::string kinds;
    for (const TextBlock& block : split_blocks(lines))
        kinds.append(block.end - block.begin, "PCDLG"[static_cast<int>(block.kind)]);
    return kinds;
}

struct BlockCase {
    std::string name;
    std::string text;
    std::string kinds;
};

class SplitBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(SplitBlocks, TellsTheKindOfEachLine) { EXPECT_EQ(kinds_per_line(GetParam().text), GetParam().kinds); }

INSTANTIATE_TEST_SUITE_P(
    Messages, SplitBlocks,
    ::testing::Values(
        BlockCase{"Empty", "", ""},
        BlockCase{"ProseOnly", "Please look at this.\nIt fails since Monday.\n\nAny idea?", "PPPP"},
        BlockCase{"FencedCodeBetweenProse", "Look:\n```cpp\nint a = 1;\nreturn a;\n```\nWhy?", "PPCCPP"},
        BlockCase{"FencedDiffByItsInfo", "```diff\n+a\n-b\n```\n\nok?", "PDDPPP"},
        BlockCase{"FencedProseIsAFileDump", "~~~\nSome notes.\nMore notes.\n~~~\nq", "PCCPP"},
        BlockCase{"FenceClosedOnlyByItsOwnMark", "````\na;\n```\nb;\n````\nq", "PCCCPP"},
        BlockCase{"UnterminatedFenceRunsToTheEnd", "```\nx;\ny;\nz;\n\nlast", "PCCCPP"},
        BlockCase{"FencedLogByContent",
                  "```\n2024-05-01 10:00:01 INFO start\n2024-05-01 10:00:02 ERROR boom\n```\nWhy?", "PGGPP"},
        // The question under an unfenced trace is the last paragraph; the trace is not.
        BlockCase{"TraceThenQuestion",
                  "Traceback (most recent call last):\n  File \"a.py\", line 3, in <module>\n    main()\n"
                  "ValueError: bad\nWhy does this crash?",
                  "GGGGP"},
        BlockCase{"IntroTraceQuestion",
                  "I ran the tests and got this:\n[ RUN      ] A.b\n[  FAILED  ] A.b (0 ms)\nWhat is wrong?",
                  "PGGP"},
        BlockCase{"LogParagraphsJoinAcrossBlankLines",
                  "2024-01-01 10:00 a\n2024-01-01 10:01 b\n\n2024-01-01 10:02 c\n\nWhy?", "GGGGPP"},
        BlockCase{
            "LongListing",
            "total 8\n-rw-r--r-- 1 u g 12 Jan  1 10:00 a.c\ndrwxr-xr-x 2 u g 4096 Jan  1 10:00 src\n\nok?",
            "LLLPP"},
        BlockCase{"FindOutput", "./src\n./src/a.c\n./src/b.c\n\nWhich?", "LLLPP"},
        BlockCase{"UnfencedDiff", "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n\nWhy?",
                  "DDDDDDPP"},
        // A blank line in a hunk (trailing space stripped by the editor) does not end the diff.
        BlockCase{"DiffAcrossABlankLine", "@@ -1,3 +1,3 @@\n-a\n+b\n\n c\n\nok", "DDDDDPP"},
        // What ends the message goes whole even when it looks like a log.
        BlockCase{"LastParagraphIsProtected", "intro text here.\n\n2024-01-01 10:00 a\n2024-01-01 10:01 b",
                  "PPPP"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quellbox::pipeline
