#include "intent/fast_classifier.hpp"

#include <array>
#include <string>
#include <string_view>

#include "intent/latest_user_message.hpp"
#include "intent/phrase_matcher.hpp"
#include "types/ascii_case.hpp"
#include "types/unicode_case.hpp"

namespace quellbox::intent {
namespace {

using types::Intent;

struct Group {
    Intent intent;
    float confidence;
    std::string_view reasoning;
    std::size_t phrase_count;  // this group's phrases, following those of the groups before it
};

// In testing order. Several phrases end in a space, which is part of the phrase.
constexpr std::array kPhrases = std::to_array<std::string_view>({
    // SHELL
    "list the",
    "show files",
    "ls ",
    "dir ",
    "find ",
    "grep ",
    "count files",
    "how many",
    "search for",
    "look for",
    "run ",
    "execute ",
    "build",
    "compile",
    "test",
    // META
    "who are you",
    "what are you",
    "about you",
    "your name",
    "your capabilities",
    "limitations",
    // SIMPLE_CODE
    "fix ",
    "error in",
    "syntax",
    "regex",
    "how do i ",
    "what is the ",
    "what does",
    "help me ",
    "one-liner",
    "shorten",
    "simplify",
    // DEBUG
    "error",
    "exception",
    "stack trace",
    "crash",
    "bug",
    "failed to",
    "not working",
    "why is it",
    "debug",
    // VISION
    "screenshot",
    "image",
    "picture",
    "photo",
    "diagram",
    "look at this",
    "see attached",
    "see the",
    // REVIEW
    "review",
    "audit",
    "security",
    "performance",
    "analyze",
    "check ",
    "assess",
    "evaluate",
    // ARCHITECTURE
    "design",
    "refactor",
    "architecture",
    "improve",
    "restructure",
    "pattern",
    "new feature",
    "implement",
    "plan ",
    // EXPLORATION
    "how does",
    "how does this work",
    "where is",
    "find where",
    "understand",
    "explain",
    "document",
    "show me the",
});

// Groups stand in the order of their phrases above. Adding or removing a phrase means changing the
// count of its group.
constexpr std::array<Group, 8> kGroups{{
    {Intent::SHELL, 0.8F, "Matched shell-related keywords", 15},
    {Intent::META, 0.9F, "Matched meta-question keywords", 6},
    {Intent::SIMPLE_CODE, 0.7F, "Matched simple code keywords", 11},
    {Intent::DEBUG, 0.75F, "Matched debug/error keywords", 9},
    {Intent::VISION, 0.8F, "Matched vision-related keywords", 8},
    {Intent::REVIEW, 0.7F, "Matched review/analysis keywords", 8},
    {Intent::ARCHITECTURE, 0.7F, "Matched architecture/design keywords", 9},
    {Intent::EXPLORATION, 0.7F, "Matched exploration/understanding keywords", 8},
}};

// Compares totals only: a phrase moved from one group to another still compiles with the old
// counts, but phrases between the two places would then report the wrong intent.
static_assert([] {
    std::size_t total = 0;
    for (const Group& group : kGroups) total += group.phrase_count;
    return total == kPhrases.size();
}());

// Subtracts group sizes until the index falls inside a group. Index 21, "fix ", becomes 6 after
// SHELL and 0 after META, which is SIMPLE_CODE. The index must be below kPhrases.size(), or the
// loop runs past the table.
const Group& group_of(std::size_t phrase) {
    std::size_t group = 0;
    while (phrase >= kGroups[group].phrase_count) phrase -= kGroups[group++].phrase_count;
    return kGroups[group];
}

// Built once, on the first call, and shared by later ones; initialisation of a local static is
// thread-safe.
const PhraseMatcher& matcher() {
    static const PhraseMatcher instance(kPhrases);
    return instance;
}

types::IntentClassification unknown(std::string_view reasoning) {
    return {Intent::UNKNOWN, 0.3F, std::string(reasoning), std::nullopt};
}

}  // namespace

types::IntentClassification FastClassifier::classify_fast(const std::vector<types::ChatMessage>& messages) {
    const types::ChatMessage* message = latest_user_message(messages);
    if (message == nullptr || is_empty(message->content)) return unknown("No user message found");
    const std::string text = message->content.text_content();
    // The matcher folds ASCII case itself; only a text with other letters needs the full mapping.
    const auto phrase = types::is_ascii(text) ? matcher().first_present(text)
                                              : matcher().first_present(types::to_lower(text));
    if (!phrase) return unknown("No patterns matched, using default");
    const Group& group = group_of(*phrase);
    return {group.intent, group.confidence, std::string(group.reasoning), std::nullopt};
}

}  // namespace quellbox::intent
