#include "http/reason_phrase.hpp"

#include <gtest/gtest.h>

namespace quellbox::http {
namespace {

struct PhraseCase {
    // May lie outside the three-digit range: 0 and 1000 are among the cases.
    unsigned status;
    // Points into a string literal, which outlives the copies GoogleTest makes of the case; a view
    // of a temporary string would dangle.
    std::string_view phrase;
};

class ReasonPhraseTest : public ::testing::TestWithParam<PhraseCase> {};

TEST_P(ReasonPhraseTest, IsTheStandardPhraseOrEmpty) {
    EXPECT_EQ(reason_phrase(GetParam().status), GetParam().phrase);
}

// Common codes, the rarer registered ones, and those beyond the registry that proxies send.
INSTANTIATE_TEST_SUITE_P(
    Codes, ReasonPhraseTest,
    ::testing::Values(PhraseCase{100, "Continue"}, PhraseCase{102, "Processing"}, PhraseCase{200, "OK"},
                      PhraseCase{207, "Multi-Status"}, PhraseCase{226, "IM Used"},
                      PhraseCase{308, "Permanent Redirect"}, PhraseCase{423, "Locked"},
                      PhraseCase{424, "Failed Dependency"}, PhraseCase{429, "Too Many Requests"},
                      PhraseCase{508, "Loop Detected"}, PhraseCase{510, "Not Extended"}, PhraseCase{0, ""},
                      PhraseCase{299, ""}, PhraseCase{520, ""}, PhraseCase{499, "Client Closed Request"},
                      PhraseCase{599, "Network Connect Timeout Error"}, PhraseCase{1000, ""}));

}  // namespace
}  // namespace quellbox::http
