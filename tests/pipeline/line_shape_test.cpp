#include "pipeline/line_shape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/text_lines.hpp"

namespace quellbox::pipeline {
namespace {

// The word is found wherever it sits, also across the sixteen-byte steps of the fast scan and in the
// last bytes of the line, which the scan reads from a padded copy.
TEST(CarriesProblem, FindsEveryWordAtEveryOffsetInAnyCase) {
    for (std::string_view word :
         {"ErRoR", "warning", "FAILED", "Exception", "fatal", "panicked", "Aborted", "Traceback",
          "Segmentation fault", "assertion", "CRITICAL", "AddressSanitizer"}) {
        for (std::size_t offset = 0; offset < 40; ++offset) {
            for (std::size_t after : {0, 1, 7, 30}) {
                const std::string line =
                    std::string(offset, '.') + std::string(word) + std::string(after, '.');
                EXPECT_TRUE(carries_problem(line))
                    << word << " at " << offset << " with " << after << " after";
            }
        }
    }
}

TEST(CarriesProblem, IgnoresNearMisses) {
    for (std::string_view line :
         {"", "e", "er", "err", "errr: disk full", "warm start", "fal", "exceptio", "pani", "trace back",
          "[       OK ] Parse.Spaces (0 ms)", "Setting up libfoo (1.2-3) ...", "added 12 packages in 3s"}) {
        EXPECT_FALSE(carries_problem(std::string(40, ' ') + std::string(line))) << line;
        EXPECT_FALSE(carries_problem(line)) << line;
    }
}

// The scan of a whole block finds what the scan of each line finds: words at either end of a line, in
// both the 32- and the 16-byte steps, and never a word that a line ending splits ("err" "or").
TEST(LinesCarryingProblems, AgreesWithEachLineOnItsOwn) {
    std::string text;
    for (std::size_t length = 0; length < 80; ++length) {
        for (std::string_view word : {"error", "err", "Fatal", "or"}) {
            text += std::string(length % 37, '.') + std::string(word) + std::string(length / 37, ' ');
            text += length % 3 == 0 ? "\r\n" : "\n";
        }
    }
    text += "\n\r\r\nwarn";
    const std::vector<std::string_view> lines = split_lines(text);
    const std::vector<bool> found = lines_carrying_problems(lines);
    ASSERT_EQ(found.size(), lines.size());
    std::size_t problems = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(found[i], carries_problem(lines[i])) << i << ": " << lines[i];
        problems += found[i] ? 1 : 0;
    }
    EXPECT_EQ(problems, 2 * 80 + 1);
    EXPECT_TRUE(lines_carrying_problems({}).empty());
}

}  // namespace
}  // namespace quellbox::pipeline
