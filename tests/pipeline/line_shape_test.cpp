#include "pipeline/line_shape.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace quellbox::pipeline
