// The classification prompt's bound: a request text that fits goes whole; a longer one keeps its head and
// tail, cut on character boundaries, with one marker line that counts the bytes left out.
#include "intent/classification_prompt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "intent/intent_classifier.hpp"
#include "types/utf8.hpp"

namespace quellbox::intent {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kHeading = std::string(kClassifierPrompt) + "\n\nUser request:\n";

// The request text the user text carries, after the prompt and heading.
std::string carried(const std::string& user_text) {
    EXPECT_TRUE(user_text.starts_with(kHeading));
    return user_text.substr(kHeading.size());
}

using quellbox::types::is_valid_utf8;

TEST(ClassificationPrompt, BudgetIsThreeBytesATokenLessThePromptsOwnText) {
    const std::size_t own = kHeading.size() + kClassifierSystemPrompt.size();
    EXPECT_EQ(request_text_budget(8192), 8192 * 3 - own);
    EXPECT_EQ(request_text_budget(own / 3), 0u);
    EXPECT_EQ(request_text_budget(0), 0u);
    EXPECT_GT(request_text_budget(std::numeric_limits<std::uint64_t>::max()), 0u);
}

TEST(ClassificationPrompt, TextWithinTheBudgetGoesWhole) {
    const std::size_t budget = request_text_budget(8192);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, budget}) {
        const std::string text(size, 'x');
        EXPECT_EQ(classification_user_text(text, 8192), kHeading + text) << size;
    }
}

// A 2 MB paste: a question first, a log in the middle, the failing line last. The head and tail survive,
// with one marker line between them, and the whole stays within the budget.
TEST(ClassificationPrompt, LongPasteKeepsHeadAndTailAroundOneMarkerLine) {
    std::string paste = "Why does this fail?\n";
    while (paste.size() < (2u << 20) - 40) paste += "2026-12-16 INFO worker started\n";
    paste += "FATAL: disk full on /var\n";
    const std::size_t budget = request_text_budget(8192);

    const std::string text = carried(classification_user_text(paste, 8192));
    EXPECT_LE(text.size(), budget);
    EXPECT_GE(text.size(), budget - 64) << "the budget is used, not left empty";
    EXPECT_TRUE(text.starts_with("Why does this fail?\n2026-12-16 INFO"));
    EXPECT_TRUE(text.ends_with("FATAL: disk full on /var\n"));

    const std::size_t marker = text.find("\n[... ");
    ASSERT_NE(marker, std::string::npos);
    const std::size_t marker_end = text.find(" bytes left out ...]\n", marker);
    ASSERT_NE(marker_end, std::string::npos);
    const std::size_t left_out = std::stoul(text.substr(marker + 6, marker_end - marker - 6));
    const std::size_t head = marker;
    const std::size_t tail = text.size() - (marker_end + std::string(" bytes left out ...]\n").size());
    EXPECT_EQ(head + left_out + tail, paste.size());
    EXPECT_EQ(paste.substr(0, head), text.substr(0, head));
    EXPECT_EQ(paste.substr(paste.size() - tail), text.substr(text.size() - tail));
    EXPECT_EQ(text.find("bytes left out", marker_end + 2), std::string::npos) << "one marker only";
}

// Cuts never split a character: a text of two-, three- and four-byte characters stays valid UTF-8 at
// every context size around the cut.
TEST(ClassificationPrompt, CutsFallOnCharacterBoundaries) {
    std::string text;
    while (text.size() < 4000) text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // é € 😀
    const std::size_t own = kHeading.size() + kClassifierSystemPrompt.size();
    for (std::uint64_t context = (own + 200) / 3; context < (own + 200) / 3 + 12; ++context) {
        const std::string cut = carried(classification_user_text(text, context));
        EXPECT_LE(cut.size(), request_text_budget(context));
        EXPECT_TRUE(is_valid_utf8(cut)) << context;
        EXPECT_THAT(cut, HasSubstr(" bytes left out ...]"));
    }
}

TEST(ClassificationPrompt, PartsAreJoinedBeforeTheCut) {
    types::MessageContent content;
    content.value = types::MessageContent::Parts{types::TextPart{std::string(30000, 'a')},
                                                 types::TextPart{std::string(30000, 'b')}};
    const std::string cut = carried(classification_user_text(content, 8192));
    EXPECT_THAT(cut, MatchesRegex("a+\n\\[\\.\\.\\. [0-9]+ bytes left out \\.\\.\\.\\]\nb+"));
}

}  // namespace
}  // namespace quellbox::intent
