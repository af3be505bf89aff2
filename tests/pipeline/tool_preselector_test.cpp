#include "pipeline/tool_preselector.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellbox::pipeline {
namespace {

using types::ChatMessage;
using types::Intent;
using types::LocalCommand;
using types::MessageRole;

const LocalCommand kListSrc{.command = "ls", .args = {"-la", "src"}};
const LocalCommand kListTests{.command = "ls", .args = {"-la", "tests"}};
const LocalCommand kCountFiles{.command = "find", .args = {".", "-type", "f"}};

std::vector<ChatMessage> said(std::string text) {
    return {{.role = MessageRole::user, .content = {std::move(text)}}};
}

struct ExtractCase {
    std::string name;
    std::vector<ChatMessage> messages;
    std::vector<LocalCommand> expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the case by its name; without it a
// failure would print the raw bytes of the struct.
void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }

class ExtractCommands : public testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractCommands, FollowsTheKeywordRules) {
    EXPECT_EQ(ToolPreSelector::extract_commands(GetParam().messages), GetParam().expected);
}

// The address contains SRC, which matters next to the parts SHOW and Tests: if it were read, src
// would win over tests. Getting the tests listing there proves that the address is ignored.
const types::ImageUrlPart kImage{types::ImageUrl{"https://x/SRC.png", std::nullopt}};

INSTANTIATE_TEST_SUITE_P(
    Messages, ExtractCommands,
    testing::Values(
        ExtractCase{"ShowWhatsInSrc", said("Show me what's in src"), {kListSrc}},
        ExtractCase{"ListTheTests", said("List the tests"), {kListTests}},
        ExtractCase{"SrcWinsOverTests", said("list src and tests"), {kListSrc}},
        ExtractCase{"ListAndCount", said("list the files in src and count them"), {kListSrc, kCountFiles}},
        ExtractCase{"HowManyFiles", said("How many files are there?"), {kCountFiles}},
        ExtractCase{"CountWithoutFile", said("Count the lines"), {}},
        ExtractCase{"ListWithoutFolder", said("list everything"), {}},
        ExtractCase{"WhatsInWithTypographicApostrophe", said("what\u2019s in src"), {}},
        // Substrings count: no word boundaries.
        ExtractCase{
            "SubstringsTrigger", said("playlist of the latest account profile"), {kListTests, kCountFiles}},
        ExtractCase{"UpperCase", said("LIST SRC"), {kListSrc}},
        ExtractCase{"IllFormedUtf8", said("LIST \xff\xfe SRC \xc3"), {kListSrc}},
        ExtractCase{"OnlyTheLastUserMessage",
                    {{.role = MessageRole::user, .content = {"list src"}},
                     {.role = MessageRole::assistant, .content = {"sure"}},
                     {.role = MessageRole::user, .content = {"thanks"}}},
                    {}},
        ExtractCase{"LaterAssistantMessagesAreNotRead",
                    {{.role = MessageRole::user, .content = {"list src"}},
                     {.role = MessageRole::assistant, .content = {"count files"}}},
                    {kListSrc}},
        ExtractCase{"NoUserMessage", {{.role = MessageRole::system, .content = {"list src"}}}, {}},
        ExtractCase{"NoMessages", {}, {}},
        ExtractCase{"PartsJoinedByLineFeeds",
                    {{.role = MessageRole::user,
                      .content = {types::MessageContent::Parts{types::TextPart{"SHOW"}, kImage,
                                                               types::TextPart{"Tests"}}}}},
                    {kListTests}},
        ExtractCase{"ImagePartsAreNotRead",
                    {{.role = MessageRole::user, .content = {types::MessageContent::Parts{kImage}}}},
                    {}}),
    [](const testing::TestParamInfo<ExtractCase>& info) { return info.param.name; });

struct SelectCase {
    std::string name;
    bool enabled;
    Intent intent;
    float confidence;
    bool proposes;
};

void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class Select : public testing::TestWithParam<SelectCase> {};

TEST_P(Select, ProposesForShellAndSureSimpleCodeOnly) {
    const SelectCase& c = GetParam();
    ToolPreSelector selector(config::ToolExecutionConfig{.enabled = c.enabled});
    const types::IntentClassification classification{.intent = c.intent, .confidence = c.confidence};
    const std::vector<LocalCommand> expected =
        c.proposes ? std::vector<LocalCommand>{kListSrc} : std::vector<LocalCommand>{};
    EXPECT_EQ(selector.select(classification, said("list src")), expected);
}

// Simple code needs a confidence above 0.8, so 0.8 itself proposes nothing, while a shell intent
// passes even at 0. Being switched off wins over a shell intent of full confidence.
INSTANTIATE_TEST_SUITE_P(
    Classifications, Select,
    testing::Values(SelectCase{"ShellAnyConfidence", true, Intent::SHELL, 0.0F, true},
                    SelectCase{"SimpleCodeAtTheBar", true, Intent::SIMPLE_CODE, 0.8F, false},
                    SelectCase{"SimpleCodeAboveTheBar", true, Intent::SIMPLE_CODE, 0.81F, true},
                    SelectCase{"Debug", true, Intent::DEBUG, 1.0F, false},
                    SelectCase{"Meta", true, Intent::META, 1.0F, false},
                    SelectCase{"Disabled", false, Intent::SHELL, 1.0F, false}),
    [](const testing::TestParamInfo<SelectCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quellbox::pipeline
