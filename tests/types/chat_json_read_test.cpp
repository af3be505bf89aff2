/*
 * Checks how chat request and response JSON is read: which bodies are refused, with what kind,
 * path and wording, and which are accepted, with what record. Small builders put the part under
 * test inside an otherwise good body, and parameterised tests read each body and compare the
 * outcome with its table entry. Refusals compare the error's fields, while separate tests pin the
 * line and column in its printed form. Accepted requests are compared as whole records, so a
 * member that wrongly appears or gets lost fails too.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "types/chat_json.hpp"

namespace quellbox::types {
namespace {

using Kind = ReadError::Kind;

// The members go in just before the closing brace and must bring their own leading comma:
// ,"stop":5 gives {"model":"m","messages":[],"stop":5}. An empty text gives a valid minimal
// request. Nothing is checked or escaped here, which lets the syntax cases insert broken JSON.
std::string with_members(std::string_view members) {
    return R"({"model":"m","messages":[])" + std::string(members) + "}";
}

// Puts one message in the list, so errors inside it are reported under messages[0]. The text is
// inserted unchanged and need not be an object or even valid JSON.
std::string with_message(std::string_view message) {
    return R"({"model":"m","messages":[)" + std::string(message) + "]}";
}

struct RefusalCase {
    // Becomes the last part of the test's name, so it must be unique within its instantiation and
    // hold just letters, digits and underscores, as GoogleTest requires.
    std::string name;
    std::string body;
    // Shape means the JSON was readable but did not fit the record; Syntax means the text itself
    // could not be read as JSON.
    Kind kind;
    // Where the error is placed, empty for the top level. A missing or repeated member is reported
    // at the object that should hold it, a bad value at the member itself: a message without
    // content gives messages[0], a null content gives messages[0].content.
    std::string path;
    // The bare wording, without path or position, which display() adds.
    std::string message;
};

// GoogleTest finds this by argument type, so it must stay in the namespace of RefusalCase. Failure
// output then shows the short name instead of the whole body.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RequestRefusal : public testing::TestWithParam<RefusalCase> {};

// Serves both the Shape and the Syntax tables below. Line and column are not compared here, so a
// table entry does not need to work them out.
TEST_P(RequestRefusal, NamesKindPathAndMessage) {
    const RefusalCase& c = GetParam();
    auto result = read_request(c.body);
    // The assertion ends the test if the body was accepted, so the lines below do not ask a
    // successful result for its error. The streamed text is evaluated just on failure, when there
    // is a request to write out.
    ASSERT_FALSE(result.has_value()) << write_request(*result);
    EXPECT_EQ(result.error().kind, c.kind) << result.error().display();
    EXPECT_EQ(result.error().path, c.path) << result.error().display();
    EXPECT_EQ(result.error().message, c.message);
}

// The tail shared by the role errors; each case puts the rejected word in front, as in "unknown
// variant `critic`, " for the role "critic". Roles are matched with case, so "User" is refused as
// well.
const std::string kRoles = "expected one of `system`, `user`, `assistant`, `tool`, `developer`";
// Content may be a string or a list of parts, and a value that fits neither gets this one message.
// The reason inside is not reported: a text part without its text is placed at
// messages[0].content, not at the part.
const std::string kUntaggedContent = "data did not match any variant of untagged enum MessageContent";
// The same holds for a tool choice, which is a mode string or an object: a number, an array and an
// object without its function all end in this message.
const std::string kUntaggedChoice = "data did not match any variant of untagged enum ToolChoice";

// Bodies that are refused for what they hold. Members are checked in a fixed order, so an empty
// object reports model although messages is missing too. A repeated known member is refused even
// if the first was null. For whole numbers the wording depends on the fault: -1 and 4294967296,
// one more than a u32 holds, are an invalid value, while 1.5 and "10" are an invalid type. A null
// content whose role does not allow it is reported ahead of a bad or broken member that follows it
// in the same message.
INSTANTIATE_TEST_SUITE_P(
    Shape, RequestRefusal,
    testing::Values(
        RefusalCase{"MissingModel", R"({"messages":[]})", Kind::Shape, "", "missing field `model`"},
        RefusalCase{"MissingMessages", R"({"model":"m"})", Kind::Shape, "", "missing field `messages`"},
        RefusalCase{"MissingFirstInMemberOrder", R"({})", Kind::Shape, "", "missing field `model`"},
        RefusalCase{"DuplicateModel", R"({"model":"a","messages":[],"model":"b"})", Kind::Shape, "",
                    "duplicate field `model`"},
        RefusalCase{"DuplicateEvenWhenNull", with_members(R"(,"stream":null,"stream":true)"), Kind::Shape, "",
                    "duplicate field `stream`"},
        RefusalCase{"DuplicateInMessage", with_message(R"({"role":"user","role":"user","content":"x"})"),
                    Kind::Shape, "messages[0]", "duplicate field `role`"},
        RefusalCase{"ModelInteger", R"({"model":5,"messages":[]})", Kind::Shape, "model",
                    "invalid type: integer `5`, expected a string"},
        RefusalCase{"ModelBoolean", R"({"model":true,"messages":[]})", Kind::Shape, "model",
                    "invalid type: boolean `true`, expected a string"},
        RefusalCase{"ModelNull", R"({"model":null,"messages":[]})", Kind::Shape, "model",
                    "invalid type: null, expected a string"},
        RefusalCase{"ModelFloat", R"({"model":2.5,"messages":[]})", Kind::Shape, "model",
                    "invalid type: floating point `2.5`, expected a string"},
        RefusalCase{"MessagesObject", R"({"model":"m","messages":{}})", Kind::Shape, "messages",
                    "invalid type: map, expected a sequence"},
        RefusalCase{"MessageString", with_message(R"("hi")"), Kind::Shape, "messages[0]",
                    R"(invalid type: string "hi", expected struct ChatMessage)"},
        RefusalCase{"MessageStringEscapedInMessage", with_message(R"("a\"b\n")"), Kind::Shape, "messages[0]",
                    R"(invalid type: string "a\"b\n", expected struct ChatMessage)"},
        RefusalCase{"RoleUnknown", with_message(R"({"role":"critic","content":"x"})"), Kind::Shape,
                    "messages[0].role", "unknown variant `critic`, " + kRoles},
        RefusalCase{"RoleCapitalised", with_message(R"({"role":"User","content":"x"})"), Kind::Shape,
                    "messages[0].role", "unknown variant `User`, " + kRoles},
        RefusalCase{"RoleInteger", with_message(R"({"role":1,"content":"x"})"), Kind::Shape,
                    "messages[0].role", "invalid type: integer `1`, expected enum MessageRole"},
        RefusalCase{"ContentNull", with_message(R"({"role":"user","content":null})"), Kind::Shape,
                    "messages[0].content", kUntaggedContent},
        RefusalCase{"ContentMissing", with_message(R"({"role":"user"})"), Kind::Shape, "messages[0]",
                    "missing field `content`"},
        // Only an assistant turn may go without content, and the role may come after it.
        RefusalCase{"ContentNullBeforeRole", with_message(R"({"content":null,"role":"tool"})"), Kind::Shape,
                    "messages[0].content", kUntaggedContent},
        RefusalCase{"ContentNullWithoutRole", with_message(R"({"content":null})"), Kind::Shape,
                    "messages[0].content", kUntaggedContent},
        RefusalCase{"ContentNullThenBadMember", with_message(R"({"content":null,"name":5,"role":"user"})"),
                    Kind::Shape, "messages[0].content", kUntaggedContent},
        RefusalCase{"ContentNullThenBrokenJson", with_message(R"({"content":null,"role":"user",})"),
                    Kind::Shape, "messages[0].content", kUntaggedContent},
        RefusalCase{"ContentMissingForDeveloper", with_message(R"({"role":"developer"})"), Kind::Shape,
                    "messages[0]", "missing field `content`"},
        RefusalCase{"ContentAndRoleMissing", with_message(R"({"name":"n"})"), Kind::Shape, "messages[0]",
                    "missing field `role`"},
        RefusalCase{"AssistantContentNumber", with_message(R"({"role":"assistant","content":7})"),
                    Kind::Shape, "messages[0].content", kUntaggedContent},
        RefusalCase{"ContentNumber", with_message(R"({"role":"user","content":7})"), Kind::Shape,
                    "messages[0].content", kUntaggedContent},
        RefusalCase{"ContentObject", with_message(R"({"role":"user","content":{"type":"text","text":"a"}})"),
                    Kind::Shape, "messages[0].content", kUntaggedContent},
        RefusalCase{"PartWithoutType", with_message(R"({"role":"user","content":[{"text":"a"}]})"),
                    Kind::Shape, "messages[0].content", kUntaggedContent},
        RefusalCase{"PartTypeNotText", with_message(R"({"role":"user","content":[{"type":7,"data":"x"}]})"),
                    Kind::Shape, "messages[0].content", kUntaggedContent},
        RefusalCase{"PartTypeNull", with_message(R"({"role":"user","content":[{"type":null}]})"), Kind::Shape,
                    "messages[0].content", kUntaggedContent},
        RefusalCase{"PartTypeRepeated",
                    with_message(R"({"role":"user","content":[{"type":"text","text":"a","type":"text"}]})"),
                    Kind::Shape, "messages[0].content", kUntaggedContent},
        RefusalCase{"TextPartWithoutText", with_message(R"({"role":"user","content":[{"type":"text"}]})"),
                    Kind::Shape, "messages[0].content", kUntaggedContent},
        RefusalCase{"TextPartTextNotString",
                    with_message(R"({"role":"user","content":[{"type":"text","text":["a"]}]})"), Kind::Shape,
                    "messages[0].content", kUntaggedContent},
        RefusalCase{
            "ImagePartWithoutUrl",
            with_message(R"({"role":"user","content":[{"type":"image_url","image_url":{"detail":"low"}}]})"),
            Kind::Shape, "messages[0].content", kUntaggedContent},
        RefusalCase{"PartNotObject", with_message(R"({"role":"user","content":["a"]})"), Kind::Shape,
                    "messages[0].content", kUntaggedContent},
        RefusalCase{
            "SecondMessage",
            R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":null}]})",
            Kind::Shape, "messages[1].content", kUntaggedContent},
        RefusalCase{
            "ToolCallWithoutArguments",
            with_message(
                R"({"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f"}}]})"),
            Kind::Shape, "messages[0].tool_calls[0].function", "missing field `arguments`"},
        RefusalCase{"NameNotString", with_message(R"({"role":"user","content":"x","name":{}})"), Kind::Shape,
                    "messages[0].name", "invalid type: map, expected a string"},
        RefusalCase{"TemperatureString", with_members(R"(,"temperature":"hot")"), Kind::Shape, "temperature",
                    R"(invalid type: string "hot", expected f32)"},
        RefusalCase{"MaxTokensNegative", with_members(R"(,"max_tokens":-1)"), Kind::Shape, "max_tokens",
                    "invalid value: integer `-1`, expected u32"},
        RefusalCase{"MaxTokensAboveU32", with_members(R"(,"max_tokens":4294967296)"), Kind::Shape,
                    "max_tokens", "invalid value: integer `4294967296`, expected u32"},
        RefusalCase{"MaxTokensFraction", with_members(R"(,"max_tokens":1.5)"), Kind::Shape, "max_tokens",
                    "invalid type: floating point `1.5`, expected u32"},
        RefusalCase{"MaxTokensString", with_members(R"(,"max_tokens":"10")"), Kind::Shape, "max_tokens",
                    R"(invalid type: string "10", expected u32)"},
        RefusalCase{"StreamString", with_members(R"(,"stream":"yes")"), Kind::Shape, "stream",
                    R"(invalid type: string "yes", expected a boolean)"},
        RefusalCase{"StreamOptionsEmpty", with_members(R"(,"stream_options":{})"), Kind::Shape,
                    "stream_options", "missing field `include_usage`"},
        RefusalCase{"StreamOptionsArray", with_members(R"(,"stream_options":[])"), Kind::Shape,
                    "stream_options", "invalid type: sequence, expected struct StreamOptions"},
        RefusalCase{"StopNumber", with_members(R"(,"stop":5)"), Kind::Shape, "stop",
                    "invalid type: integer `5`, expected a sequence"},
        RefusalCase{"StopOfNumbers", with_members(R"(,"stop":["a",1])"), Kind::Shape, "stop[1]",
                    "invalid type: integer `1`, expected a string"},
        RefusalCase{"ToolWithoutDescription",
                    with_members(R"(,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}])"),
                    Kind::Shape, "tools[0].function", "missing field `description`"},
        RefusalCase{
            "ToolWithoutParameters",
            with_members(R"(,"tools":[{"type":"function","function":{"name":"f","description":"d"}}])"),
            Kind::Shape, "tools[0].function", "missing field `parameters`"},
        RefusalCase{"ToolWithoutFunction", with_members(R"(,"tools":[{"type":"function"}])"), Kind::Shape,
                    "tools[0]", "missing field `function`"},
        RefusalCase{"ToolChoiceNumber", with_members(R"(,"tool_choice":5)"), Kind::Shape, "tool_choice",
                    kUntaggedChoice},
        RefusalCase{"ToolChoiceArray", with_members(R"(,"tool_choice":["auto"])"), Kind::Shape, "tool_choice",
                    kUntaggedChoice},
        RefusalCase{"ToolChoiceObjectWithoutFunction", with_members(R"(,"tool_choice":{"type":"function"})"),
                    Kind::Shape, "tool_choice", kUntaggedChoice},
        RefusalCase{"TopLevelArray", R"([])", Kind::Shape, "",
                    "invalid type: sequence, expected struct ChatCompletionRequest"},
        RefusalCase{"TopLevelString", R"("hello")", Kind::Shape, "",
                    R"(invalid type: string "hello", expected struct ChatCompletionRequest)"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Bodies that are broken as JSON. The path tells how far reading had come: for "max_tokens":01 the
// 0 is a complete number, so the 1 is an error of the enclosing object and the path is empty,
// whereas "stream":tru fails inside the value and names stream. Unknown members are kept as raw
// text but must still be valid JSON, as the n and audio cases show. 1e400 follows the grammar of a
// number, yet it is too large and counts as a syntax error.
INSTANTIATE_TEST_SUITE_P(
    Syntax, RequestRefusal,
    testing::Values(
        RefusalCase{"Empty", "", Kind::Syntax, "", "EOF while parsing a value"},
        RefusalCase{"OnlyWhitespace", " \n\t", Kind::Syntax, "", "EOF while parsing a value"},
        RefusalCase{"Truncated", R"({"model":"m")", Kind::Syntax, "", "EOF while parsing an object"},
        RefusalCase{"TruncatedInList", R"({"model":"m","messages":[)", Kind::Syntax, "messages",
                    "EOF while parsing a list"},
        RefusalCase{"MissingValue", R"({"model":})", Kind::Syntax, "model", "expected value"},
        RefusalCase{"MissingColon", R"({"model" "m"})", Kind::Syntax, "", "expected `:`"},
        RefusalCase{"UnquotedKey", R"({model:"m"})", Kind::Syntax, "", "key must be a string"},
        RefusalCase{"TrailingCommaInObject", with_members(","), Kind::Syntax, "", "trailing comma"},
        RefusalCase{"TrailingCharacters", with_members("") + " x", Kind::Syntax, "", "trailing characters"},
        RefusalCase{"SecondDocument", with_members("") + "{}", Kind::Syntax, "", "trailing characters"},
        RefusalCase{"BadLiteral", with_members(R"(,"stream":tru)"), Kind::Syntax, "stream", "expected ident"},
        RefusalCase{"LeadingZero", with_members(R"(,"max_tokens":01)"), Kind::Syntax, "",
                    "expected `,` or `}`"},
        RefusalCase{"NumberOutOfRange", with_members(R"(,"temperature":1e400)"), Kind::Syntax, "temperature",
                    "number out of range"},
        RefusalCase{"BrokenUnknownMember", with_members(R"(,"n":[1,})"), Kind::Syntax, "n", "expected value"},
        RefusalCase{"BrokenUnknownMemberInMessage",
                    with_message(R"({"role":"user","content":"x","audio":{"id":})"), Kind::Syntax,
                    "messages[0].audio", "expected value"},
        RefusalCase{"BrokenNullContent", with_message(R"({"role":"assistant","content":nul})"), Kind::Syntax,
                    "messages[0].content", "expected ident"},
        // The bad part alone would be a shape error; the syntax error after it in the same content wins,
        // because an untagged content is judged only once it has been read whole.
        RefusalCase{"SyntaxAfterBadPart",
                    with_message(R"({"role":"user","content":[{"type":"input_audio"},]})"), Kind::Syntax,
                    "messages[0].content", "trailing comma"},
        RefusalCase{"SyntaxInsideToolChoice", with_members(R"(,"tool_choice":{"type":"function",})"),
                    Kind::Syntax, "tool_choice", "trailing comma"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Covers what the tables leave out: display() joins path, message and position, and drops the path
// with its colon when it is empty.
TEST(RequestRefusalPosition, NamesLineAndColumnAfterThePath) {
    // On the second line two spaces, the seven characters of "model" in quotes, the colon and a
    // space take columns 1 to 11, so the 5 stands in column 12.
    auto shape = read_request("{\n  \"model\": 5,\n  \"messages\": []\n}");
    ASSERT_FALSE(shape.has_value());
    EXPECT_EQ(shape.error().display(),
              "model: invalid type: integer `5`, expected a string at line 2 column 12");

    // The key ends in column 8 and a space follows, so column 10 is the opening quote found where
    // the colon should be.
    auto syntax = read_request(R"({"model" "m"})");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_EQ(syntax.error().display(), "expected `:` at line 1 column 10");

    // With no input no character has been read, so the column is 0 while lines still count from 1.
    auto eof = read_request("");
    ASSERT_FALSE(eof.has_value());
    EXPECT_EQ(eof.error().display(), "EOF while parsing a value at line 1 column 0");
}

// A null content is judged once the role is known, yet refused where the null stands.
TEST(RequestRefusalPosition, NullContentIsPlacedAtTheNullAndMissingContentAtTheEnd) {
    auto null_first =
        read_request("{\"model\":\"m\",\n \"messages\":[{\"content\":null,\n \"role\":\"user\"}]}");
    ASSERT_FALSE(null_first.has_value());
    EXPECT_EQ(null_first.error().display(),
              "messages[0].content: data did not match any variant of untagged enum MessageContent at line 2 "
              "column 28");

    // A missing member has no place of its own. That it is missing is certain once the message
    // closes, and its closing brace is column 40.
    auto missing = read_request(R"({"model":"m","messages":[{"role":"user"}]})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "messages[0]: missing field `content` at line 1 column 40");
}

struct AcceptCase {
    std::string name;
    std::string body;
    // The complete record. Members a case does not set keep their defaults, so the comparison also
    // shows that the reader left them alone.
    ChatCompletionRequest expected;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class RequestAccepted : public testing::TestWithParam<AcceptCase> {};

TEST_P(RequestAccepted, ReadsTheRecord) {
    auto result = read_request(GetParam().body);
    // Ends the test on a refusal, before the result is dereferenced below. The error is streamed
    // just in that case, when there is one.
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // On a mismatch the request is written back as JSON, since the case itself prints as nothing
    // but its name.
    EXPECT_EQ(*result, GetParam().expected) << write_request(*result);
}

// The smallest expected request, matching the model "m" that the body builders write. Called
// without messages, it stands for an empty list.
ChatCompletionRequest request(std::vector<ChatMessage> messages = {}) {
    return ChatCompletionRequest{.model = "m", .messages = std::move(messages)};
}

// Takes content in either form: {"hi"} makes a plain string, and MessageContent::Parts a list of
// parts.
ChatMessage user(MessageContent content) {
    return ChatMessage{.role = MessageRole::user, .content = std::move(content)};
}

// An assistant message whose content is null and one without content both read as this same
// record, so the two cannot be told apart afterwards.
ChatMessage silent_assistant() {
    return ChatMessage{.role = MessageRole::assistant, .content = {MessageContent::Null{}}};
}

// Expected unknown members, given as key and value text. The value is JSON source, not a decoded
// value, so a string keeps its quotes: the member user with the value "u" is written R"("u")".
RawMembers raw(std::vector<std::pair<std::string, std::string>> members) {
    RawMembers out;
    // Appended in the order given and without merging equal keys, because the reader is expected
    // to keep both. The strings can be moved since the list was passed by value.
    for (auto& [key, value] : members) out.push_back(RawMember{std::move(key), std::move(value)});
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RequestAccepted,
    testing::Values(
        AcceptCase{"MembersInAnyOrder", R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})",
                   request({user({"hi"})})},
        AcceptCase{
            "UnknownMembersKeptAsTheyCame",
            R"({"n":2,"model":"m","user":"u","x" : { "a":[1, {"b":null}] } ,"messages":[{"role":"user","content":"hi","extra":[true]}],"logprobs":false,"n":3})",
            ChatCompletionRequest{
                .model = "m",
                .messages = {ChatMessage{
                    .role = MessageRole::user, .content = {"hi"}, .extra = raw({{"extra", "[true]"}})}},
                .extra = raw({{"n", "2"},
                              {"user", R"("u")"},
                              {"x", R"({ "a":[1, {"b":null}] })"},
                              {"logprobs", "false"},
                              {"n", "3"}})}},
        AcceptCase{"EscapedUnknownKeyDecoded", with_members(R"(,"seed":7)"),
                   ChatCompletionRequest{.model = "m", .extra = raw({{"seed", "7"}})}},
        AcceptCase{"DeveloperRole", with_message(R"({"role":"developer","content":"be brief"})"),
                   request({ChatMessage{.role = MessageRole::developer, .content = {"be brief"}}})},
        AcceptCase{"AssistantContentNull", with_message(R"({"role":"assistant","content":null})"),
                   request({silent_assistant()})},
        AcceptCase{"AssistantContentNullBeforeRole", with_message(R"({"content":null,"role":"assistant"})"),
                   request({silent_assistant()})},
        AcceptCase{"AssistantContentMissing", with_message(R"({"role":"assistant"})"),
                   request({silent_assistant()})},
        AcceptCase{"StopAsString", with_members(R"(,"stop":"\n\n")"),
                   ChatCompletionRequest{.model = "m", .stop = Stop{"\n\n"}}},
        AcceptCase{
            "PartsOfOtherTypesKeptWhole",
            with_message(
                R"({"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}},{ "file" : {"file_id":"f1"}, "type":"file" },{"type":"text","text":"a"}]})"),
            request({user({MessageContent::Parts{
                OpaquePart{"input_audio",
                           R"({"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}})"},
                OpaquePart{"file", R"({ "file" : {"file_id":"f1"}, "type":"file" })"}, TextPart{"a"}}})})},
        AcceptCase{
            "NullOptionalsAreAbsent",
            R"({"model":"m","messages":[{"role":"tool","content":"x","name":null,"tool_call_id":null,"tool_calls":null}],"temperature":null,"top_p":null,"max_tokens":null,"stream":null,"stream_options":null,"tools":null,"tool_choice":null,"stop":null})",
            request({ChatMessage{.role = MessageRole::tool, .content = {"x"}}})},
        AcceptCase{"EscapedKeysAndValues", R"({"mod\u0065l":"\u00e9\ud83d\ude00\n","messages":[]})",
                   ChatCompletionRequest{.model = "\u00e9\U0001F600\n"}},
        AcceptCase{"EmptyPartsList", with_message(R"({"role":"user","content":[]})"),
                   request({user({MessageContent::Parts{}})})},
        AcceptCase{
            "PartsWithTagAnywhere",
            with_message(
                R"({"role":"user","content":[{"text":"a","type":"text"},{"image_url":{"url":"u","detail":"low"},"type":"image_url"},{"type":"text","text":"b","image_url":5}]})"),
            request({user({MessageContent::Parts{TextPart{"a"}, ImageUrlPart{ImageUrl{"u", "low"}},
                                                 TextPart{"b", raw({{"image_url", "5"}})}}})})},
        AcceptCase{
            "ImagePartKeepsStrayText",
            with_message(
                R"({"role":"user","content":[{"type":"image_url","text":7,"image_url":{"url":"u"}}]})"),
            request({user({MessageContent::Parts{
                ImageUrlPart{ImageUrl{"u", std::nullopt}, raw({{"text", "7"}})}}})})},
        AcceptCase{"StopAsList", with_members(R"(,"stop":["x"])"),
                   ChatCompletionRequest{.model = "m", .stop = std::vector<std::string>{"x"}}},
        AcceptCase{"ToolChoiceMode", with_members(R"(,"tool_choice":"auto")"),
                   ChatCompletionRequest{.model = "m", .tool_choice = ToolChoice{"auto"}}},
        AcceptCase{"ToolChoiceObject",
                   with_members(R"(,"tool_choice":{"function":{"name":"f"},"type":"function"})"),
                   ChatCompletionRequest{.model = "m",
                                         .tool_choice = ToolChoice{ToolChoiceObject{"function", {"f"}}}}},
        AcceptCase{
            "ToolWithNullParametersKept",
            with_members(
                R"(,"tools":[{"type":"anything","function":{"name":"f","description":"d","parameters":null}}])"),
            ChatCompletionRequest{.model = "m",
                                  .tools = std::vector<Tool>{Tool{"anything", {"f", "d", nullptr}}}}},
        AcceptCase{"NumbersWidenedAndNarrowed",
                   with_members(R"(,"temperature":1,"top_p":5e-1,"max_tokens":4294967295)"),
                   ChatCompletionRequest{
                       .model = "m", .temperature = 1.0F, .top_p = 0.5F, .max_tokens = 4294967295U}},
        AcceptCase{"WhitespaceEverywhere", " \r\n\t{ \"model\" : \"m\" ,\n \"messages\" : [ ] } \n",
                   request()}),
    [](const testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

// Has no kind, unlike RefusalCase, because the one test that uses it expects a shape error for
// each entry.
struct ResponseCase {
    std::string name;
    std::string body;
    // Follows the same rule as for requests: a choice without its index is reported at choices[0],
    // a null finish_reason at choices[0].finish_reason.
    std::string path;
    std::string message;
};

// Keeps failure output down to the case name, as for the request cases.
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class ResponseRefusal : public testing::TestWithParam<ResponseCase> {};

// The choice lands inside the choices list, so its errors are placed under choices[0]. The usage
// text follows the closing bracket and must bring its own leading comma; an empty text leaves the
// member out, which is how the missing usage case is made.
std::string response_with(std::string_view choice, std::string_view usage) {
    return R"({"id":"c1","object":"chat.completion","created":1700000000,"model":"local","choices":[)" +
           std::string(choice) + "]" + std::string(usage) + "}";
}

// A choice that reads without error, used when the fault under test is in the usage.
constexpr std::string_view kChoice =
    R"({"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"})";
// Begins with a comma so that it can follow the choices list directly, here and in the bodies that
// are written out by hand.
constexpr std::string_view kUsage = R"(,"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})";

TEST_P(ResponseRefusal, IsAShapeErrorWithPath) {
    auto result = read_response(GetParam().body);
    // Stops the test if the response was accepted, since the checks below need an error to look
    // at.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::Shape);
    EXPECT_EQ(result.error().path, GetParam().path);
    EXPECT_EQ(result.error().message, GetParam().message);
}

// Responses are held to a stricter rule than the optional members of a request: a null usage or
// finish_reason is refused, not taken as absent. The hand-written bodies carry a good usage, so
// the one fault left is the member under test. A created of -5 is a whole number outside the range
// of u64, so the message says invalid value and not invalid type.
INSTANTIATE_TEST_SUITE_P(
    Strict, ResponseRefusal,
    testing::Values(
        ResponseCase{"WithoutUsage", response_with(kChoice, ""), "", "missing field `usage`"},
        ResponseCase{"UsageNull", response_with(kChoice, R"(,"usage":null)"), "usage",
                     "invalid type: null, expected struct Usage"},
        ResponseCase{"UsageWithoutTotal",
                     response_with(kChoice, R"(,"usage":{"prompt_tokens":1,"completion_tokens":1})"), "usage",
                     "missing field `total_tokens`"},
        ResponseCase{
            "FinishReasonNull",
            response_with(R"({"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":null})",
                          kUsage),
            "choices[0].finish_reason", "invalid type: null, expected a string"},
        ResponseCase{
            "ChoiceWithoutIndex",
            response_with(R"({"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"})",
                          kUsage),
            "choices[0]", "missing field `index`"},
        ResponseCase{
            "CreatedNegative",
            R"({"id":"c","object":"o","created":-5,"model":"m","choices":[])" + std::string(kUsage) + "}",
            "created", "invalid value: integer `-5`, expected u64"},
        ResponseCase{"WithoutId",
                     R"({"object":"o","created":1,"model":"m","choices":[])" + std::string(kUsage) + "}", "",
                     "missing field `id`"}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

// The counterpart of the refusals: the same choice and usage texts, joined without a fault, must
// be accepted.
TEST(ResponseRead, ReadsEveryMember) {
    auto result = read_response(response_with(kChoice, kUsage));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Usage is filled by position as prompt, completion and total tokens. The numbers 3, 2 and 5
    // all differ, so two swapped members would make the comparison fail.
    const ChatCompletionResponse expected{
        .id = "c1",
        .object = "chat.completion",
        .created = 1700000000,
        .model = "local",
        .choices = {ChatCompletionChoice{.index = 0,
                                         .message = {.role = MessageRole::assistant, .content = {"ok"}},
                                         .finish_reason = "stop"}},
        .usage = Usage{3, 2, 5},
    };
    EXPECT_EQ(*result, expected);
}

// The value is 2^64 - 1, the largest a u64 holds. A signed 64-bit integer could not take it, and a
// double would round it up to 2^64, so the test fails if the reader goes through either type on
// the way.
TEST(ResponseRead, TakesTheFullU64Range) {
    auto result =
        read_response(R"({"id":"c","object":"o","created":18446744073709551615,"model":"m","choices":[])" +
                      std::string(kUsage) + "}");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->created, 18446744073709551615ULL);
}

}  // namespace
}  // namespace quellbox::types
