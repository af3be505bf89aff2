#include "intent/phrase_matcher.hpp"

#include <gtest/gtest.h>

#include <random>

#include "types/ascii_case.hpp"

namespace quellbox::intent {
namespace {

std::optional<std::size_t> first_present_by_search(std::span<const std::string_view> phrases,
                                                   std::string_view text) {
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        if (text.find(phrases[i]) != std::string_view::npos) return i;
    }
    return std::nullopt;
}

// Overlapping phrases, phrases inside phrases and shared prefixes and suffixes exercise the failure links
// the way plain words never would.
constexpr std::array kPhrases = std::to_array<std::string_view>(
    {"abcab", "bca", "aab", "cab ", "b", "abab", "c c", "bb", "abcabc", "ca", "aaaa"});

TEST(PhraseMatcherTest, AgreesWithOneSearchPerPhraseOnRandomTexts) {
    std::mt19937 random(20240601);
    // Upper-case letters match as their lower-case ones; other bytes only as themselves.
    const std::string alphabet = "abcAB \n\xC3";
    for (std::size_t skip = 0; skip < kPhrases.size(); ++skip) {
        // Each phrase in turn is left out, so that lower-priority phrases also get to decide.
        std::vector<std::string_view> phrases(kPhrases.begin(), kPhrases.end());
        phrases.erase(phrases.begin() + static_cast<std::ptrdiff_t>(skip));
        const PhraseMatcher matcher(phrases);
        for (int round = 0; round < 2000; ++round) {
            std::string text(std::uniform_int_distribution<std::size_t>(0, 12)(random), ' ');
            for (char& c : text)
                c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
            std::string lowered = text;
            for (char& c : lowered) c = types::ascii_lower(c);
            ASSERT_EQ(matcher.first_present(text), first_present_by_search(phrases, lowered))
                << '"' << text << '"';
        }
    }
}

// A long text is read as four slices at once: a phrase that straddles a slice's end, starts right at
// one or ends the text is found, and the earliest-listed phrase wins whichever slice holds it.
TEST(PhraseMatcherTest, LongTextsFindPhrasesAcrossTheirSlices) {
    const PhraseMatcher matcher(kPhrases);
    for (std::size_t length : {256U, 259U, 1023U}) {
        const std::size_t slice = length / 4;
        for (std::string_view phrase : kPhrases) {
            for (std::size_t boundary : {slice, 2 * slice, 3 * slice, length - phrase.size()}) {
                for (std::size_t at = boundary - std::min<std::size_t>(boundary, 6); at <= boundary + 6;
                     ++at) {
                    if (at + phrase.size() > length) break;
                    std::string text(length, 'x');
                    text.replace(at, phrase.size(), phrase);
                    text.replace(length / 2 < at ? 1 : length - 3, 2,
                                 "ca");  // a later-listed phrase elsewhere
                    ASSERT_EQ(matcher.first_present(text), first_present_by_search(kPhrases, text))
                        << "length " << length << ", \"" << phrase << "\" at " << at;
                }
            }
        }
    }
}

TEST(PhraseMatcherTest, EmptyPhraseAndEmptyList) {
    const std::array<std::string_view, 2> with_empty{"zz", ""};
    EXPECT_EQ(PhraseMatcher(with_empty).first_present(""), 1U);
    EXPECT_EQ(PhraseMatcher(with_empty).first_present("azz"), 0U);
    EXPECT_EQ(PhraseMatcher({}).first_present("anything"), std::nullopt);
}

}  // namespace
}  // namespace quellbox::intent
