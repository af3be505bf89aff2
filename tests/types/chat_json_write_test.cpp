/*
 * Compares the JSON text that write_request produces with literal strings, and feeds written text
 * back through read_request to check that nothing is lost. full_request supplies the populated
 * request for both the exact-output test and the round trip. Tests about unlisted members or
 * member order start from read_request instead, because what they check depends on the JSON that
 * was received. The parameterised suites put one string in model or one float in temperature, so
 * the text around the value under test stays fixed. The last tests cover tool parameter schemas,
 * which follow their own ordering rule, and a message of two mebibytes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "types/chat_json.hpp"

namespace quellbox::types {
namespace {

// Every record of a request, every optional member present.
ChatCompletionRequest full_request() {
    // Some values are boundary or contrast cases: max_tokens is the largest 32-bit unsigned
    // number, stream is present but false, and one image has a detail while the other has none.
    // The schema members are given as type, properties, required, which is not the order they are
    // written in. Changing a value here also means changing the literal in the exact-output test.
    return ChatCompletionRequest{
        .model = "gpt-x",
        .messages =
            {
                ChatMessage{.role = MessageRole::system, .content = {"be brief"}},
                ChatMessage{.role = MessageRole::user,
                            .content = {MessageContent::Parts{
                                TextPart{"look"}, ImageUrlPart{ImageUrl{"data:image/png;base64,AA", "high"}},
                                ImageUrlPart{ImageUrl{"https://x/y.png", std::nullopt}}}},
                            .name = "dev"},
                ChatMessage{.role = MessageRole::assistant,
                            .content = {""},
                            .tool_calls = std::vector<ToolCall>{ToolCall{
                                "call_1", "function", {"ls", R"({"path":"."})"}}}},
                ChatMessage{.role = MessageRole::tool, .content = {"a.txt"}, .tool_call_id = "call_1"},
            },
        .temperature = 0.7F,
        .top_p = 0.1F,
        .max_tokens = 4294967295U,
        .stream = false,
        .stream_options = StreamOptions{true},
        .tools = std::vector<Tool>{Tool{
            "function",
            {"ls", "list files",
             JsonValue::object(
                 {{"type", "object"},
                  {"properties", JsonValue::object({{"path", JsonValue::object({{"type", "string"}})}})},
                  {"required", JsonValue::Array{"path"}}})}}},
        .tool_choice = ToolChoice{ToolChoiceObject{"function", {"ls"}}},
        .stop = std::vector<std::string>{"\n\n", "END"},
    };
}

// The expected text follows the order of the designated initialisers, except inside parameters,
// where a JsonValue object comes out sorted by key: properties, required, type. The arguments
// member is a string that happens to contain JSON, so its quotes are escaped rather than nested as
// an object. The floats appear as 0.7 and 0.1, without the extra digits that widening them to
// double would expose.
TEST(RequestWrite, WritesMembersInDeclaredOrderCompactly) {
    EXPECT_EQ(
        write_request(full_request()),
        R"({"model":"gpt-x","messages":[)"
        R"({"role":"system","content":"be brief"},)"
        R"({"role":"user","content":[{"type":"text","text":"look"},)"
        R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA","detail":"high"}},)"
        R"({"type":"image_url","image_url":{"url":"https://x/y.png"}}],"name":"dev"},)"
        R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function","function":{"name":"ls","arguments":"{\"path\":\".\"}"}}]},)"
        R"({"role":"tool","content":"a.txt","tool_call_id":"call_1"}],)"
        R"("temperature":0.7,"top_p":0.1,"max_tokens":4294967295,"stream":false,"stream_options":{"include_usage":true},)"
        R"("tools":[{"type":"function","function":{"name":"ls","description":"list files",)"
        R"("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}}}],)"
        R"("tool_choice":{"type":"function","function":{"name":"ls"}},"stop":["\n\n","END"]})");
}

// messages is written even when empty, while an unset optional leaves no key behind. An optional
// that is set but empty still counts as present, so an empty stop list gives "stop":[] and not an
// omission.
TEST(RequestWrite, LeavesAbsentOptionalsOut) {
    EXPECT_EQ(write_request(ChatCompletionRequest{.model = "m"}), R"({"model":"m","messages":[]})");
    EXPECT_EQ(write_request(ChatCompletionRequest{.model = "m", .stop = std::vector<std::string>{}}),
              R"({"model":"m","messages":[],"stop":[]})");
    // The string form of a tool choice is written as a bare JSON string, in contrast to the object
    // form in full_request.
    EXPECT_EQ(write_request(ChatCompletionRequest{.model = "m", .tool_choice = ToolChoice{"auto"}}),
              R"({"model":"m","messages":[],"tool_choice":"auto"})");
}

// The rule applies separately in each object: n, user and seed move behind messages, x behind
// content, and cache_control behind text. Among themselves they keep their input order, so n still
// comes before user although it was read ahead of model. The null in seed is kept as a received
// value and not treated as absent.
TEST(RequestWrite, PutsUnlistedMembersAfterTheListedOnesInTheOrderReceived) {
    auto read = read_request(
        R"({"n":2,"model":"m","user":"u","messages":[{"x":1,"role":"user","content":[{"cache_control":{"type":"ephemeral"},"text":"hi","type":"text"}]}],"seed":null})");
    // The fatal assertion is needed because the next step dereferences the result, which is
    // undefined when it holds an error.
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(
        write_request(*read),
        R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}],"x":1}],"n":2,"user":"u","seed":null})");
}

// Builds forms that full_request does not use: the developer role, an opaque part, null content
// and a single stop string instead of a list.
TEST(RequestWrite, WritesTheShapesOnlyTheWireAllows) {
    const ChatCompletionRequest request{
        .model = "m",
        .messages = {ChatMessage{.role = MessageRole::developer, .content = {"d"}},
                     ChatMessage{
                         .role = MessageRole::user,
                         .content = {MessageContent::Parts{
                             OpaquePart{"input_audio", R"({ "type": "input_audio" })"}, TextPart{"t"}}}},
                     ChatMessage{.role = MessageRole::assistant, .content = {MessageContent::Null{}}}},
        .stop = Stop{"\n"},
    };
    // The opaque part appears with its inner spaces intact, which shows that its stored text is
    // copied verbatim and not parsed and rewritten. A text part beside it still gets the compact
    // form.
    EXPECT_EQ(write_request(request),
              R"({"model":"m","messages":[{"role":"developer","content":"d"},)"
              R"({"role":"user","content":[{ "type": "input_audio" },{"type":"text","text":"t"}]},)"
              R"({"role":"assistant","content":null}],"stop":"\n"})");
}

// The input has no content key at all, yet the output has "content":null in its usual place before
// tool_calls. Leaving the key out and sending null therefore give the same text once written.
TEST(RequestWrite, WritesAnAssistantTurnWithoutContentWithNullContent) {
    auto read = read_request(
        R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}]})");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(
        write_request(*read),
        R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}]})");
}

// Compares records and not text, so it checks that reader and writer agree with each other. A
// mistake made the same way on both sides would pass here, and only the literal comparisons would
// catch it.
TEST(RequestWrite, RoundTripsEveryRecord) {
    const ChatCompletionRequest request = full_request();
    auto read = read_request(write_request(request));
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, request);
}

// Both parts are read with the tag last, so the reader cannot rely on seeing type before the
// members it governs. The nested image object is reordered too: detail then url on input becomes
// url then detail on output.
TEST(RequestWrite, PutsThePartTagFirstWhereverItWasRead) {
    auto read = read_request(
        R"({"model":"m","messages":[{"role":"user","content":[{"image_url":{"detail":"low","url":"u"},"type":"image_url"},{"text":"t","type":"text"}]}]})");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(
        write_request(*read),
        R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u","detail":"low"}},{"type":"text","text":"t"}]}]})");
}

// text holds the raw bytes given to the writer, and written holds the complete JSON string
// expected for them, including its surrounding quotes.
struct StringCase {
    std::string name;
    std::string text;
    std::string written;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as the struct. Printing only the name keeps control characters and ill-formed bytes
// out of the test output.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class StringWrite : public testing::TestWithParam<StringCase> {};

TEST_P(StringWrite, EscapesOnlyWhatJsonRequires) {
    EXPECT_EQ(write_request(ChatCompletionRequest{.model = GetParam().text}),
              R"({"model":)" + GetParam().written + R"(,"messages":[]})");
}

// The control character case passes an explicit length of 3, since its first byte is NUL and would
// otherwise end the string at once. In the ill-formed case each bad byte gets its own U+FFFD: \xff
// gives one, and the cut-off sequence \xe2\x82 gives two. Its literals are split after \xff
// because a hex escape would otherwise swallow the following b. The last case places a quote after
// 37 plain characters, so an escape must also be noticed deep inside a long unescaped run.
INSTANTIATE_TEST_SUITE_P(
    Escapes, StringWrite,
    testing::Values(StringCase{"Plain", "abc", R"("abc")"},
                    StringCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
                    StringCase{"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
                    StringCase{"OtherControls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
                    StringCase{"DeleteAndSlashRaw", "\x7f/", "\"\x7f/\""},
                    StringCase{"NonAsciiRaw", "\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},
                    StringCase{"IllFormedUtf8Replaced",
                               "a\xff"
                               "b\xe2\x82",
                               "\"a\xEF\xBF\xBD"
                               "b\xEF\xBF\xBD\xEF\xBF\xBD\""},
                    StringCase{"EscapeAfterLongRun", std::string(37, 'x') + "\"" + std::string(9, 'y'),
                               "\"" + std::string(37, 'x') + "\\\"" + std::string(9, 'y') + "\""}),
    [](const testing::TestParamInfo<StringCase>& info) { return info.param.name; });

struct FloatCase {
    std::string name;
    float value;
    std::string written;
};

void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.name; }

class FloatWrite : public testing::TestWithParam<FloatCase> {};

// The shortest form is the fewest digits that still identify the same float. JSON has no notation
// for infinity or NaN, so these become null.
TEST_P(FloatWrite, WritesTheShortestFormOrNull) {
    EXPECT_EQ(write_request(ChatCompletionRequest{.model = "m", .temperature = GetParam().value}),
              R"({"model":"m","messages":[],"temperature":)" + GetParam().written + "}");
}

// Whole numbers keep a fraction, as in 2.0, so they still look like floats, and negative zero
// keeps its sign. Exponents have a sign where positive and at least two digits, as in 1e-07 and
// 3.4028235e+38.
INSTANTIATE_TEST_SUITE_P(
    Floats, FloatWrite,
    testing::Values(FloatCase{"PointSeven", 0.7F, "0.7"}, FloatCase{"PointOne", 0.1F, "0.1"},
                    FloatCase{"PointThree", 0.3F, "0.3"}, FloatCase{"Tiny", 1e-7F, "1e-07"},
                    FloatCase{"Integral", 2.0F, "2.0"}, FloatCase{"Zero", 0.0F, "0.0"},
                    FloatCase{"NegativeZero", -0.0F, "-0.0"},
                    FloatCase{"Largest", 3.4028235e38F, "3.4028235e+38"},
                    FloatCase{"Infinity", std::numeric_limits<float>::infinity(), "null"},
                    FloatCase{"NegativeInfinity", -std::numeric_limits<float>::infinity(), "null"},
                    FloatCase{"NaN", std::numeric_limits<float>::quiet_NaN(), "null"}),
    [](const testing::TestParamInfo<FloatCase>& info) { return info.param.name; });

// The step is 0x10001 * 7 = 458759, which gives about 9400 samples, and because it is odd the low
// mantissa bits vary along with the exponent. The counter needs 64 bits: a 32-bit one could never
// exceed 0xFFFFFFFF, and the loop would not end.
TEST(FloatWrite, EveryWrittenFloatReadsBackBitForBit) {
    // A spread of bit patterns over all finite floats of both signs, subnormals included.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFULL; bits += 0x10001ULL * 7) {
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        // Infinities and NaNs are written as null, so their bits cannot come back.
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string body = write_request(ChatCompletionRequest{.model = "m", .top_p = value});
        auto read = read_request(body);
        ASSERT_TRUE(read.has_value()) << body << ": " << read.error().display();
        // Compares bits and not values, since float equality would accept 0.0 coming back as -0.0.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(*read->top_p), static_cast<std::uint32_t>(bits)) << body;
    }
}

// Keys are ordered by byte value, so the upper-case B comes before a and z. The arrays ["b","a"]
// and ["y","x"] stay as they were, because order in a JSON array carries meaning. The integer -1
// also stays an integer beside the fractional 1.5.
TEST(ParametersWrite, SortsObjectMembersAtEveryLevelAndKeepsArrayOrder) {
    auto read = read_request(
        R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)"
        R"({"type":"object","required":["b","a"],"properties":{"z":{"type":"string","enum":["y","x"]},"a":{"type":"array","items":{"type":"integer","minimum":-1,"maximum":1.5}},"B":{"type":"boolean","default":true}},"additionalProperties":false})"
        R"(}}]})");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(
        write_request(*read),
        R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)"
        R"({"additionalProperties":false,"properties":{"B":{"default":true,"type":"boolean"},"a":{"items":{"maximum":1.5,"minimum":-1,"type":"integer"},"type":"array"},"z":{"enum":["y","x"],"type":"string"}},"required":["b","a"],"type":"object"})"
        R"(}}]})");
}

// At the top level a is first 1 and then [3], and inside b the member c is first 1 and then an
// object; the later value wins in both places. The surviving a is still written before b, since
// position comes from sorting and not from where the value was read.
TEST(ParametersWrite, KeepsTheLaterOfRepeatedMembers) {
    auto read = read_request(
        R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)"
        R"({"a":1,"b":{"c":1,"c":{"d":2}},"a":[3]})"
        R"(}}]})");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(
        write_request(*read),
        R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)"
        R"({"a":[3],"b":{"c":{"d":2}}})"
        R"(}}]})");
}

// Each generated line holds quotes, a backslash, a line feed and multi-byte characters, so
// escaping and UTF-8 handling run over the whole length. The loop stops once the text reaches
// 2097152 bytes, which it may overshoot by part of a line.
TEST(LargeRequest, TwoMebibytesOfTextSurviveTheRoundTrip) {
    std::string text;
    for (int line = 0; text.size() < 2 * 1024 * 1024; ++line) {
        text += "    let value_" + std::to_string(line) + " = \"caf\u00e9\\t\" + other; // \u2192 note\n";
    }
    const ChatCompletionRequest request{
        .model = "m", .messages = {ChatMessage{.role = MessageRole::user, .content = {text}}}};
    auto read = read_request(write_request(request));
    ASSERT_TRUE(read.has_value()) << read.error().display();
    // EXPECT_EQ would print both requests on failure, megabytes of text, whereas this form reports
    // only that they differ.
    EXPECT_TRUE(*read == request);
}

}  // namespace
}  // namespace quellbox::types
