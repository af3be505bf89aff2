#include "intent/fast_classifier.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace quellbox::intent {
namespace {

using types::ChatMessage;
using types::ContentPart;
using types::ImageUrlPart;
using types::Intent;
using types::IntentClassification;
using types::MessageRole;
using types::TextPart;

ChatMessage message(MessageRole role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content.value = std::move(text);
    return m;
}

ChatMessage user(std::string text) { return message(MessageRole::user, std::move(text)); }

ChatMessage user_parts(std::vector<ContentPart> parts) {
    ChatMessage m;
    m.role = MessageRole::user;
    m.content.value = std::move(parts);
    return m;
}

ContentPart text_part(std::string text) { return TextPart{std::move(text)}; }
ContentPart image_part() { return ImageUrlPart{{"data:image/png;base64,AAAA", std::nullopt}}; }

IntentClassification expect(Intent intent, float confidence, std::string reasoning) {
    return {intent, confidence, std::move(reasoning), std::nullopt};
}

const IntentClassification kShell = expect(Intent::SHELL, 0.8F, "Matched shell-related keywords");
const IntentClassification kMeta = expect(Intent::META, 0.9F, "Matched meta-question keywords");
const IntentClassification kSimpleCode = expect(Intent::SIMPLE_CODE, 0.7F, "Matched simple code keywords");
const IntentClassification kDebug = expect(Intent::DEBUG, 0.75F, "Matched debug/error keywords");
const IntentClassification kVision = expect(Intent::VISION, 0.8F, "Matched vision-related keywords");
const IntentClassification kReview = expect(Intent::REVIEW, 0.7F, "Matched review/analysis keywords");
const IntentClassification kArchitecture =
    expect(Intent::ARCHITECTURE, 0.7F, "Matched architecture/design keywords");
const IntentClassification kExploration =
    expect(Intent::EXPLORATION, 0.7F, "Matched exploration/understanding keywords");
const IntentClassification kNoUser = expect(Intent::UNKNOWN, 0.3F, "No user message found");
const IntentClassification kNoMatch = expect(Intent::UNKNOWN, 0.3F, "No patterns matched, using default");

struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    IntentClassification expected;
};

// gtest finds this by argument-dependent lookup and prints the name in failures instead of the raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FastClassifierTest : public ::testing::TestWithParam<Case> {};

TEST_P(FastClassifierTest, Classifies) {
    EXPECT_EQ(FastClassifier::classify_fast(GetParam().messages), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    WhichMessage, FastClassifierTest,
    ::testing::Values(
        Case{"only_the_last_user_message_counts",
             {user("ls the folder"), message(MessageRole::assistant, "ok"), user("Why is it crashing?")},
             kDebug},
        Case{"later_assistant_and_tool_turns_are_not_read",
             {user("explain"), message(MessageRole::assistant, "run ls "),
              message(MessageRole::tool, "grep ")},
             kExploration},
        Case{"no_user_message", {message(MessageRole::system, "list the files")}, kNoUser},
        Case{"no_messages", {}, kNoUser},
        Case{"empty_latest_text_hides_earlier_ones", {user("list the files"), user("")}, kNoUser},
        Case{"empty_part_list", {user_parts({})}, kNoUser},
        Case{"only_an_image", {user_parts({image_part()})}, kNoMatch},
        Case{"only_an_empty_text_part", {user_parts({text_part("")})}, kNoMatch}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Cascade, FastClassifierTest,
    ::testing::Values(
        Case{"shell_beats_simple_code", {user("Please fix the failing test")}, kShell},
        Case{"shell_beats_debug_and_design", {user("the build has an error in its design")}, kShell},
        Case{"meta_after_lower_casing", {user("WHO ARE YOU?")}, kMeta},
        Case{"error_in_is_simple_code_before_error", {user("an error in line 3")}, kSimpleCode},
        Case{"plain_error_is_debug", {user("an error on line 3")}, kDebug},
        Case{"exploration", {user("Explain this")}, kExploration},
        Case{"architecture_before_exploration", {user("Explain this design")}, kArchitecture},
        Case{"review", {user("please assess it")}, kReview}, Case{"vision", {user("see attached")}, kVision},
        Case{"nothing_matches", {user("hello there")}, kNoMatch}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Matching, FastClassifierTest,
    ::testing::Values(
        Case{"inside_words_bug", {user("debugging")}, kDebug},
        Case{"inside_words_test", {user("the latest one")}, kShell},
        Case{"inside_words_image", {user("imagery")}, kVision},
        Case{"inside_words_error", {user("terror")}, kDebug},
        Case{"trailing_space_phrase_at_the_very_end", {user("please run")}, kNoMatch},
        Case{"trailing_space_phrase_before_a_word", {user("run it")}, kShell},
        Case{"trailing_space_phrase_before_a_line_feed", {user("check\nit")}, kNoMatch},
        Case{"check_with_its_space", {user("check it")}, kReview},
        Case{"unicode_lower_casing", {user("LOO\u212A AT THIS")}, kVision},  // KELVIN SIGN lower-cases to k
        Case{"non_ascii_text_around_ascii", {user("\u00C9XPLAIN \u00C7A")}, kNoMatch},
        Case{"non_ascii_text_then_ascii", {user("\u00C7a: EXPLAIN")}, kExploration},
        Case{"parts_joined_by_line_feeds",
             {user_parts({text_part("how"), image_part(), text_part("many")})},
             kNoMatch},
        Case{"parts_each_searched",
             {user_parts({image_part(), text_part("A"), text_part("Photo")})},
             kVision}),
    [](const auto& info) { return std::string(info.param.name); });

// The only match lies past 2 MiB of filler, so a length cap on the search would fail here. The
// second text is all 0xFF, a byte that never occurs in valid UTF-8; lower-casing has to get
// through it and end in kNoMatch.
TEST(FastClassifierLargeInput, TwoMegabytesAreSearchedToTheEnd) {
    std::string text(2U << 20, 'x');
    text += " Where is it?";
    EXPECT_EQ(FastClassifier::classify_fast({user(text)}), kExploration);
    std::string invalid(2U << 20, '\xFF');
    EXPECT_EQ(FastClassifier::classify_fast({user(invalid)}), kNoMatch);
}

}  // namespace
}  // namespace quellbox::intent
