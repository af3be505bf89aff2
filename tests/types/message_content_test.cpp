/*
 * Checks how message content is reduced to plain text and how that text is searched. The first
 * suite fixes the joined text for plain strings, lists of parts and null content; the second
 * relies on the same joining rule to decide which needles are found.
 */
#include "types/message_content.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellbox::types {
namespace {

struct ContentCase {
    std::string name;
    MessageContent content;
    std::string text;
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class TextContent : public testing::TestWithParam<ContentCase> {};

// Both ways of getting the text must agree, so a change to the joining rule has to reach to_string
// as well.
TEST_P(TextContent, JoinsTextPartsWithLineFeeds) {
    EXPECT_EQ(GetParam().content.text_content(), GetParam().text);
    EXPECT_EQ(to_string(GetParam().content), GetParam().text);
}

const ImageUrlPart kImage{ImageUrl{"https://x/y.png", std::nullopt}};

// The line feed goes between text parts only, and skipped parts leave no gap: a, image, b gives
// "a\nb", not two line feeds. An empty text part still counts as a part, so two of them give a
// single "\n". Null content and an empty part list both give the empty string.
INSTANTIATE_TEST_SUITE_P(
    Forms, TextContent,
    testing::Values(
        ContentCase{"Text", {"one\ntwo"}, "one\ntwo"}, ContentCase{"EmptyText", {""}, ""},
        ContentCase{"NoParts", {MessageContent::Parts{}}, ""},
        ContentCase{"OnlyImages", {MessageContent::Parts{kImage, kImage}}, ""},
        ContentCase{
            "ImageBetweenTexts", {MessageContent::Parts{TextPart{"a"}, kImage, TextPart{"b"}}}, "a\nb"},
        ContentCase{"ImagesAtTheEnds", {MessageContent::Parts{kImage, TextPart{"a"}, kImage}}, "a"},
        ContentCase{"EmptyTextParts", {MessageContent::Parts{TextPart{""}, TextPart{""}}}, "\n"},
        ContentCase{
            "ThreeTexts", {MessageContent::Parts{TextPart{"x"}, TextPart{"y"}, TextPart{"z"}}}, "x\ny\nz"},
        ContentCase{"OtherPartsAddNothing",
                    {MessageContent::Parts{OpaquePart{"refusal", R"({"type":"refusal","refusal":"no"})"},
                                           TextPart{"a"}, OpaquePart{"input_audio", "{}"}, TextPart{"b"}}},
                    "a\nb"},
        ContentCase{"Null", {MessageContent::Null{}}, ""}),
    [](const testing::TestParamInfo<ContentCase>& info) { return info.param.name; });

struct ContainsCase {
    std::string name;
    MessageContent content;
    std::string needle;
    bool contained;
};

void PrintTo(const ContainsCase& c, std::ostream* os) { *os << c.name; }

class Contains : public testing::TestWithParam<ContainsCase> {};

TEST_P(Contains, SearchesTheTextContentByteForByte) {
    EXPECT_EQ(GetParam().content.contains(GetParam().needle), GetParam().contained);
}

// The search runs on the joined text and not on each part: with parts ab and cd, "b\nc" is found
// across the boundary, while "bc" is not because the line feed lies between them. An empty needle
// is found even where there are no parts. Image addresses never enter the text, so "png" is not
// found.
INSTANTIATE_TEST_SUITE_P(
    Needles, Contains,
    testing::Values(ContainsCase{"Substring", {"list the files"}, "the f", true},
                    ContainsCase{"CaseSensitive", {"List"}, "list", false},
                    ContainsCase{"EmptyInEmptyText", {""}, "", true},
                    ContainsCase{"EmptyInNoParts", {MessageContent::Parts{}}, "", true},
                    ContainsCase{"AcrossTheJoin",
                                 {MessageContent::Parts{TextPart{"ab"}, kImage, TextPart{"cd"}}},
                                 "b\nc",
                                 true},
                    ContainsCase{"NotAcrossWithoutTheLineFeed",
                                 {MessageContent::Parts{TextPart{"ab"}, TextPart{"cd"}}},
                                 "bc",
                                 false},
                    ContainsCase{"ImageUrlIsNotText", {MessageContent::Parts{kImage}}, "png", false},
                    ContainsCase{"LongerThanText", {"ab"}, "abc", false}),
    [](const testing::TestParamInfo<ContainsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quellbox::types
