/*
 * Feeds damaged, extreme and unusual JSON to read_request and read_json_value and checks what is
 * accepted, with which value, or refused, with which kind and message. A syntax error, meaning the
 * text is not JSON, is kept apart from a shape error, meaning it is JSON but not a valid request.
 * One valid request serves as raw material for the truncation test and for random damage, where
 * Boost.JSON acts as the independent judge of well-formedness. The remaining tests pin down the
 * nesting limit, number conversion, and the ordering and duplicate rules of JsonValue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <random>
#include <string>

#include "types/chat_json.hpp"
#include "types/json_value.hpp"

namespace quellbox::types {
namespace {

using Kind = ReadError::Kind;

// Deliberately varied, so that a cut or random edit can land in many parser states: escapes, a
// surrogate pair, numbers with exponents, literals, nested containers and an unknown member. The
// backslashes belong to the JSON, since raw string literals do not interpret them.
const std::string kValidRequest =
    R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"caf\u00e9 \"q\" \ud83d\ude00"},)"
    R"({"type":"image_url","image_url":{"url":"u","detail":"low"}}],"name":"n"},{"role":"assistant","content":"",)"
    R"("tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]}],"temperature":0.25,)"
    R"("top_p":1e-2,"max_tokens":100,"stream":false,"stream_options":{"include_usage":true},"tools":[{"type":"function",)"
    R"("function":{"name":"f","description":"d","parameters":{"type":"object","properties":{"a":{"type":["string",null],)"
    R"("minimum":-1.5E+3}},"required":[true,false]}}}],"tool_choice":{"type":"function","function":{"name":"f"}},)"
    R"("stop":["x"],"unknown":{"deep":[[1,2],{"k":"v"}]}})";

// This works because the document is an object whose closing brace is its very last byte, so each
// shorter prefix, the empty one included, is incomplete. Trailing whitespace in the constant would
// break the test, as the prefix without it would be valid. The first assertion makes sure that the
// cut alone causes the refusal.
TEST(Truncation, EveryProperPrefixOfAValidRequestIsASyntaxError) {
    ASSERT_TRUE(read_request(kValidRequest).has_value());
    for (std::size_t length = 0; length < kValidRequest.size(); ++length) {
        auto result = read_request(std::string_view(kValidRequest).substr(0, length));
        ASSERT_FALSE(result.has_value()) << "prefix of " << length;
        EXPECT_EQ(result.error().kind, Kind::Syntax) << length << ": " << result.error().display();
    }
}

// message is the exact text expected when json is read as a whole document.
struct SyntaxCase {
    std::string name;
    std::string json;
    std::string message;
};

void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }

class ValueSyntax : public testing::TestWithParam<SyntaxCase> {};

// Checked both as a whole document and as the content of a request member, where it must still be a
// syntax error and not a shape error.
TEST_P(ValueSyntax, IsRefusedAsSyntax) {
    auto value = read_json_value(GetParam().json);
    ASSERT_FALSE(value.has_value()) << write_json_value(*value);
    EXPECT_EQ(value.error().kind, Kind::Syntax);
    EXPECT_EQ(value.error().message, GetParam().message);

    // Only the kind is compared here, because the text after the value can change where the reader
    // stops: a lone minus now meets a closing brace instead of the end of the document.
    auto request =
        read_request(R"({"model":"m","messages":[{"role":"user","content":)" + GetParam().json + "}]}");
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().kind, Kind::Syntax) << request.error().display();
}

INSTANTIATE_TEST_SUITE_P(
    Strings, ValueSyntax,
    testing::Values(
        SyntaxCase{"InvalidByte", "\"a\xff\"", "invalid UTF-8 in string"},
        SyntaxCase{"LoneContinuation", "\"\x80\"", "invalid UTF-8 in string"},
        SyntaxCase{"Overlong", "\"\xc0\xaf\"", "invalid UTF-8 in string"},
        SyntaxCase{"OverlongThreeBytes", "\"\xe0\x80\xaf\"", "invalid UTF-8 in string"},
        SyntaxCase{"EncodedSurrogate", "\"\xed\xa0\x80\"", "invalid UTF-8 in string"},
        SyntaxCase{"BeyondUnicode", "\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string"},
        SyntaxCase{"TruncatedSequence", "\"\xe2\x82\"", "invalid UTF-8 in string"},
        SyntaxCase{"InvalidInLongRun", "\"" + std::string(20, 'a') + "\xfe" + std::string(20, 'a') + "\"",
                   "invalid UTF-8 in string"},
        SyntaxCase{"RawControlCharacter", "\"a\nb\"",
                   "control character (\\u0000-\\u001F) found while parsing a string"},
        SyntaxCase{"LoneLeadingSurrogate", R"("\ud800")", "lone leading surrogate in hex escape"},
        SyntaxCase{"LeadingSurrogateThenLetter", R"("\ud800\u0041")", "lone leading surrogate in hex escape"},
        SyntaxCase{"LeadingSurrogateThenText", R"("\ud800abcdef")", "lone leading surrogate in hex escape"},
        SyntaxCase{"LoneTrailingSurrogate", R"("\udc00")", "lone trailing surrogate in hex escape"},
        SyntaxCase{"UnknownEscape", R"("\x41")", "invalid escape"},
        SyntaxCase{"ShortHexEscape", R"("\u12")", "invalid escape"},
        SyntaxCase{"Unterminated", "\"abc", "EOF while parsing a string"}),
    [](const testing::TestParamInfo<SyntaxCase>& info) { return info.param.name; });

// Text that cannot start a JSON value, such as a plus or a dot, gives "expected value", while a
// number that starts well and then breaks gives "invalid number". The largest double is about
// 1.8e308, so -2e308 is refused, and so is a 1 followed by 400 zeros although it has no exponent.
INSTANTIATE_TEST_SUITE_P(Numbers, ValueSyntax,
                         testing::Values(SyntaxCase{"LonelyMinus", "-", "EOF while parsing a value"},
                                         SyntaxCase{"MinusLetter", "-a", "invalid number"},
                                         SyntaxCase{"Plus", "+1", "expected value"},
                                         SyntaxCase{"LeadingDot", ".5", "expected value"},
                                         SyntaxCase{"TrailingDot", "1.", "invalid number"},
                                         SyntaxCase{"EmptyExponent", "1e", "invalid number"},
                                         SyntaxCase{"SignedEmptyExponent", "1e+", "invalid number"},
                                         SyntaxCase{"Overflow", "1e400", "number out of range"},
                                         SyntaxCase{"NegativeOverflow", "-2e308", "number out of range"},
                                         SyntaxCase{"LongOverflow", "1" + std::string(400, '0'),
                                                    "number out of range"},
                                         SyntaxCase{"Infinity", "Infinity", "expected value"},
                                         SyntaxCase{"NaN", "NaN", "expected value"}),
                         [](const testing::TestParamInfo<SyntaxCase>& info) { return info.param.name; });

// The literal nul runs out of text and reports EOF, whereas trUe has a wrong letter and reports
// that instead. The 100000 open brackets are never closed, so getting the recursion message and
// not an EOF message shows that reading stops at the limit.
INSTANTIATE_TEST_SUITE_P(
    Structure, ValueSyntax,
    testing::Values(SyntaxCase{"TrailingCommaInArray", "[1,]", "trailing comma"},
                    SyntaxCase{"TrailingCommaInObject", R"({"a":1,})", "trailing comma"},
                    SyntaxCase{"MissingComma", "[1 2]", "expected `,` or `]`"},
                    SyntaxCase{"MissingMemberComma", R"({"a":1 "b":2})", "expected `,` or `}`"},
                    SyntaxCase{"NumericKey", "{1:2}", "key must be a string"},
                    SyntaxCase{"SingleQuotes", "'a'", "expected value"},
                    SyntaxCase{"Comment", "/* c */ 1", "expected value"},
                    SyntaxCase{"MisspelledLiteral", "nul", "EOF while parsing a value"},
                    SyntaxCase{"WrongLiteral", "trUe", "expected ident"},
                    SyntaxCase{"NestedTooDeep", std::string(100000, '['), "recursion limit exceeded"},
                    SyntaxCase{"ObjectsTooDeep",
                               [] {
                                   // Builds 200 nested objects, well over the limit of 128, to
                                   // show that objects count towards depth just as arrays do. The
                                   // lambda is called on the spot, so the case receives the
                                   // finished string.
                                   std::string deep;
                                   for (int i = 0; i < 200; ++i) {
                                       deep += R"({"a":)";
                                   }
                                   return deep;
                               }(),
                               "recursion limit exceeded"}),
    [](const testing::TestParamInfo<SyntaxCase>& info) { return info.param.name; });

// Both documents are balanced and differ only in depth, so the refusal at 129 can come from
// nothing but the limit.
TEST(Nesting, AllowsAHundredAndTwentyEightLevels) {
    const std::string allowed = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(read_json_value(allowed).has_value());
    const std::string deeper = std::string(129, '[') + std::string(129, ']');
    auto refused = read_json_value(deeper);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

TEST(Nesting, CountsTheRecordsAroundAToolSchema) {
    auto body = [](int depth) {
        return R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)" +
               std::string(depth, '[') + std::string(depth, ']') + "}}]}";
    };
    // Request object, tools list, tool and function objects take four levels.
    EXPECT_TRUE(read_request(body(124)).has_value());
    // With the four surrounding levels, 124 brackets reach exactly 128 and pass, while 125 make
    // 129. The excess is reported as a syntax error although the brackets are balanced.
    auto refused = read_request(body(125));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::Syntax);
}

struct NumberCase {
    std::string name;
    std::string json;
    JsonValue value;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class NumberRead : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberRead, KeepsIntegersExactAndTheRestAsDouble) {
    auto value = read_json_value(GetParam().json);
    ASSERT_TRUE(value.has_value()) << value.error().display();
    EXPECT_EQ(*value, GetParam().value) << write_json_value(*value);
}

// 18446744073709551615 is the largest unsigned 64-bit integer and stays exact, while one more
// becomes a double; the same happens just below the smallest signed value. Integers have no
// negative zero, so -0 has to be a double. A value too small for a double becomes 0.0 without an
// error, unlike one too large. Range is judged on the final value: 0.0001e310 has an exponent
// beyond the limit but equals 1e306 and is accepted.
INSTANTIATE_TEST_SUITE_P(
    Numbers, NumberRead,
    testing::Values(NumberCase{"Zero", "0", JsonValue(0)},
                    NumberCase{"LargestUnsigned", "18446744073709551615", JsonValue(18446744073709551615ULL)},
                    NumberCase{"BeyondUnsigned", "18446744073709551616", JsonValue(18446744073709551616.0)},
                    NumberCase{"SmallestSigned", "-9223372036854775808",
                               JsonValue(std::numeric_limits<std::int64_t>::min())},
                    NumberCase{"BeyondSigned", "-9223372036854775809", JsonValue(-9223372036854775809.0)},
                    NumberCase{"NegativeZeroIsFloat", "-0", JsonValue(-0.0)},
                    NumberCase{"Fraction", "-12.5e-1", JsonValue(-1.25)},
                    NumberCase{"Underflow", "1e-400", JsonValue(0.0)},
                    NumberCase{"LongMantissa", "0." + std::string(5000, '3'), JsonValue(0.3333333333333333)},
                    NumberCase{"LargeButFinite", "0.0001e310", JsonValue(1e306)}),
    [](const testing::TestParamInfo<NumberCase>& info) { return info.param.name; });

// Searches the tree depth-first and stops at the first infinite or NaN number. The recursion is
// bounded by the depth limit given to the parser that built the value.
bool holds_non_finite(const boost::json::value& value) {
    if (value.is_double()) {
        return !std::isfinite(value.as_double());
    }
    if (value.is_array()) {
        return std::ranges::any_of(value.as_array(), holds_non_finite);
    }
    if (value.is_object()) {
        return std::ranges::any_of(value.as_object(),
                                   [](const auto& member) { return holds_non_finite(member.value()); });
    }
    return false;
}

// Differential check against Boost.JSON on random damage to a valid request: the same documents must be
// well-formed for both readers, a shape error is only reported for well-formed JSON, and a syntax error
// only for malformed JSON.
TEST(Differential, AgreesWithBoostJsonOnDamagedDocuments) {
    // The seed is fixed and the C++ standard defines the output of mt19937, so each run damages
    // the request in the same way. Drawing with % also avoids the library distributions, whose
    // results differ between implementations.
    std::mt19937 random(20240601);
    // Mixes structural characters, digits, number signs and letters of the literals, so that many
    // edits leave the text nearly valid. The high bytes can break UTF-8, and c3 a9 placed in
    // sequence would form a valid character.
    const std::string alphabet = "{}[]\":,\\ 0123456789.eE+-tfnulrsa\x80\xc3\xa9\xff\n\t";
    boost::json::parse_options options;
    // Equal to the limit that the nesting tests establish for this reader; a different value would
    // let the two parsers disagree on depth alone.
    options.max_depth = 128;
    int malformed = 0;
    int shape = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = kValidRequest;
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            // The text cannot become empty and make this modulo divide by zero, since at most
            // three characters are erased from a request several hundred bytes long.
            const std::size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                default:
                    text.erase(at, 1);
                    break;
            }
        }
        // Passing an error code makes Boost report malformed text through it and not by throwing,
        // so ec is the verdict compared below.
        boost::system::error_code ec;
        const boost::json::value reference = boost::json::parse(text, ec, {}, options);
        if (!ec && holds_non_finite(reference)) {
            continue;  // Boost takes an overflowing number as infinity where this reader refuses it
        }
        auto value = read_json_value(text);
        ASSERT_EQ(value.has_value(), !ec) << text << "\n" << (value ? ec.message() : value.error().display());
        auto request = read_request(text);
        if (request.has_value()) {
            // Acceptance implies that the whole document is well-formed, including members the
            // request does not know.
            ASSERT_FALSE(ec) << text;
        } else if (request.error().kind == Kind::Syntax) {
            // The other direction: a syntax error must never be reported for text that Boost could
            // parse.
            ASSERT_TRUE(ec) << text << "\n" << request.error().display();
            ++malformed;
        } else {
            ++shape;
        }
    }
    // The damage must have exercised both sides.
    EXPECT_GT(malformed, 1000);
    EXPECT_GT(shape, 100);
}

// In the input b is first 1 and then "two", and the nested y is first true and then false; only
// the later values remain. An empty key is legal and sorts before the others. The object inside
// the array is sorted as well.
TEST(JsonValueRead, SortsMembersAndKeepsTheLaterOfRepeatedOnes) {
    auto value = read_json_value(R"({"b":1,"a":{"y":true,"x":null,"y":false},"b":"two","":[{"d":1,"c":2}]})");
    ASSERT_TRUE(value.has_value()) << value.error().display();
    EXPECT_EQ(*value, JsonValue::object({
                          {"", JsonValue::Array{JsonValue::object({{"c", 2}, {"d", 1}})}},
                          {"a", JsonValue::object({{"x", nullptr}, {"y", false}})},
                          {"b", "two"},
                      }));
    EXPECT_EQ(write_json_value(*value), R"({"":[{"c":2,"d":1}],"a":{"x":null,"y":false},"b":"two"})");
}

// The accented letter is encoded as c3 a9, so it sorts after z, which is 7a, and upper-case Z, 5a,
// comes before both. Sorting by alphabet or locale would give a different order.
TEST(JsonValueRead, OrdersKeysByBytesNotByCharacters) {
    auto value = read_json_value("{\"\u00e9\":1,\"z\":2,\"Z\":3,\"\":4}");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(write_json_value(*value), "{\"\":4,\"Z\":3,\"z\":2,\"\u00e9\":1}");
}

// The array keeps its length, because the non-finite entries are replaced by null and not dropped.
TEST(JsonValueWrite, WritesNonFiniteNumbersAsNull) {
    EXPECT_EQ(
        write_json_value(JsonValue::Array{std::numeric_limits<double>::infinity(), std::nan(""), 1.5, -3}),
        "[null,null,1.5,-3]");
}

}  // namespace
}  // namespace quellbox::types
