#include "types/unicode_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellbox::types {
namespace {

struct CaseCase {
    std::string input;
    std::string lower;
    std::string upper;
};

class UnicodeCaseTest : public ::testing::TestWithParam<CaseCase> {};

TEST_P(UnicodeCaseTest, MapsFullUnicode) {
    EXPECT_EQ(to_lower(GetParam().input), GetParam().lower);
    EXPECT_EQ(to_upper(GetParam().input), GetParam().upper);
}

INSTANTIATE_TEST_SUITE_P(Texts, UnicodeCaseTest,
                         ::testing::Values(CaseCase{"", "", ""},
                                           CaseCase{"List SRC\n", "list src\n", "LIST SRC\n"},
                                           CaseCase{"ÄÖÜ straße", "äöü straße", "ÄÖÜ STRASSE"},
                                           CaseCase{"ſhell", "ſhell", "SHELL"},
                                           // The final sigma takes its word-final form.
                                           CaseCase{"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
                                           // ASCII and non-ASCII lines mixed: each keeps its own context.
                                           CaseCase{"ABC\nΟΔΟΣ\nÉ\n", "abc\nοδος\né\n", "ABC\nΟΔΟΣ\nÉ\n"},
                                           // Ill-formed bytes neither fail nor swallow the rest of the text.
                                           CaseCase{"A\xff"
                                                    "B",
                                                    "a\xff"
                                                    "b",
                                                    "A\xff"
                                                    "B"}));

TEST(UnicodeCaseTest, LongTextsKeepTheirLength) {
    std::string text(3 * 1024 * 1024, 'X');
    text += "É";
    const std::string lower = to_lower(text);
    ASSERT_EQ(lower.size(), text.size());
    EXPECT_EQ(lower.substr(lower.size() - 3), "xé");
}

}  // namespace
}  // namespace quellbox::types
