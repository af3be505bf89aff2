#include "pipeline/context_compressor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellbox::pipeline {
namespace {

// n lines "line 1" ... "line n", each followed by `ending` except the last, which gets `last`.
std::string numbered(int n, std::string_view ending = "\n", std::string_view last = "") {
    // The two endings are separate because a final feed starts no line: numbered(30, "\n", "\n")
    // holds 30 lines, not 31. With n = 0 the loop does not run and the text is empty.
    std::string text;
    for (int i = 1; i <= n; ++i) {
        text += "line " + std::to_string(i);
        text += i < n ? ending : last;
    }
    return text;
}

// The limits are 64 bits wide so that a case can hold UINT64_MAX, and the texts are std::string so
// that bytes which are not UTF-8 go through as they are.
struct CompressCase {
    std::string name;
    std::uint64_t first;  // max-files-in-listing
    std::uint64_t last;   // keep-last-lines
    std::string text;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const CompressCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own. Both suites below instantiate the same test body through it, so a new
// rule needs only another row.
class Compress : public testing::TestWithParam<CompressCase> {};

TEST_P(Compress, KeepsTheFirstAndLastLinesBehindTheMarker) {
    const CompressCase& c = GetParam();
    ContextCompressor compressor(
        config::TextCompressionConfig{.max_files_in_listing = c.first, .keep_last_lines = c.last});
    // The exact comparison covers the marker, the line endings and the closing feed together. A
    // search for the marker alone would miss a lost or doubled feed.
    EXPECT_EQ(compressor.compress(c.text), c.expected);
}

// Counts 41 lines: 38 numbered ones, the exception, an empty line and the question. The text ends
// without a feed, yet the cut version closes its last line with one.
const std::string kTrace = numbered(38) + "\nValueError: bad input\n\nWhy does this crash?";

// keep-last-lines 0: the head-only cut, byte for byte.
INSTANTIATE_TEST_SUITE_P(
    HeadOnly, Compress,
    testing::Values(
        CompressCase{"AtTheLimitUnchanged", 20, 0, numbered(20), numbered(20)},
        CompressCase{"AtTheLimitKeepsCrlfAndFinalFeed", 20, 0, numbered(20, "\r\n", "\r\n"),
                     numbered(20, "\r\n", "\r\n")},
        CompressCase{"OneOverTheLimit", 20, 0, numbered(21),
                     "[Output truncated: 21 lines -> showing first 20]\n" + numbered(20, "\n", "\n")},
        CompressCase{"CrlfLinesComeOutWithPlainFeeds", 20, 0, numbered(25, "\r\n", "\r\n"),
                     "[Output truncated: 25 lines -> showing first 20]\n" + numbered(20, "\n", "\n")},
        CompressCase{"FinalFeedStartsNoLine", 20, 0, numbered(30, "\n", "\n"),
                     "[Output truncated: 30 lines -> showing first 20]\n" + numbered(20, "\n", "\n")},
        CompressCase{"FinalFeedAtTheLimit", 3, 0, "a\nb\nc\n", "a\nb\nc\n"},
        CompressCase{"EmptyLinesCount", 2, 0, "\n\n\n",
                     "[Output truncated: 3 lines -> showing first 2]\n\n\n"},
        // A carriage return belongs to the ending only right before a line feed.
        CompressCase{"LoneCarriageReturnsStayInTheLine", 1, 0, "a\rb\r\nc\r",
                     "[Output truncated: 2 lines -> showing first 1]\na\rb\n"},
        CompressCase{"CarriageReturnWithoutFeedIsOneLine", 0, 0, "a\rb\rc",
                     "[Output truncated: 1 lines -> showing first 0]\n"},
        CompressCase{"EmptyTextHasNoLines", 0, 0, "", ""},
        CompressCase{"LimitZeroLeavesTheMarkerAlone", 0, 0, numbered(5),
                     "[Output truncated: 5 lines -> showing first 0]\n"},
        CompressCase{"InvalidUtf8IsCutAsBytes", 1, 0, "\xff\xfe\n\xc3",
                     "[Output truncated: 2 lines -> showing first 1]\n\xff\xfe\n"}),
    [](const testing::TestParamInfo<CompressCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    HeadAndTail, Compress,
    testing::Values(
        CompressCase{"AtFirstPlusLastUnchanged", 20, 10, numbered(30, "\r\n"), numbered(30, "\r\n")},
        CompressCase{
            "OneOverFirstPlusLast", 20, 10, numbered(31),
            "[Output truncated: 31 lines -> showing first 20 and last 10]\n" + numbered(20, "\n", "\n") +
                "line 22\nline 23\nline 24\nline 25\nline 26\nline 27\nline 28\nline 29\nline 30\nline 31\n"},
        // The question and the exception line come last: both survive the cut.
        CompressCase{"TracebackKeepsItsQuestion", 20, 4, kTrace,
                     "[Output truncated: 41 lines -> showing first 20 and last 4]\n" +
                         numbered(20, "\n", "\n") +
                         "line 38\nValueError: bad input\n\nWhy does this crash?\n"},
        CompressCase{"TailCrlfAndFinalFeed", 1, 2, "a\r\nb\r\nc\r\nd\r\n",
                     "[Output truncated: 4 lines -> showing first 1 and last 2]\na\nc\nd\n"},
        CompressCase{"TailOfEmptyLines", 1, 2, "a\n\n\n\n\n",
                     "[Output truncated: 5 lines -> showing first 1 and last 2]\na\n\n\n"},
        CompressCase{"TailOnly", 0, 1, "a\nb\nc",
                     "[Output truncated: 3 lines -> showing first 0 and last 1]\nc\n"},
        CompressCase{"HugeLimitsDoNotWrap", 5, UINT64_MAX, numbered(40), numbered(40)},
        CompressCase{"HugeFirstDoesNotWrap", UINT64_MAX, 5, numbered(40), numbered(40)}),
    [](const testing::TestParamInfo<CompressCase>& info) { return info.param.name; });

TEST(CompressMessages, CompressesUserMessagesOnlyAndKeepsWhatIsNotText) {
    using types::ChatMessage;
    using types::MessageContent;
    using types::MessageRole;
    const types::ImageUrlPart image{types::ImageUrl{"https://x/shot.png", "high"}};
    const types::OpaquePart audio{"input_audio", R"({"type":"input_audio","input_audio":{"data":"AA=="}})"};
    const std::vector<ChatMessage> messages{
        {.role = MessageRole::system, .content = {numbered(30)}},
        {.role = MessageRole::user,
         .content = {numbered(3, "\r\n", "\r\n")},
         .name = "dev",
         .tool_call_id = "call-1",
         .tool_calls = std::vector<types::ToolCall>{{"c1", "function", {"f", "{}"}}},
         .extra = {{"cache_control", R"({"type":"ephemeral"})"}}},
        {.role = MessageRole::assistant, .content = {numbered(100)}},
        {.role = MessageRole::tool, .content = {numbered(100)}, .tool_call_id = "c1"},
        {.role = MessageRole::user, .content = {MessageContent::Parts{types::TextPart{"short"}, image}}},
        {.role = MessageRole::user, .content = {MessageContent::Parts{image}}},
        {.role = MessageRole::user,
         .content = {MessageContent::Parts{types::TextPart{"a\nb"}, types::TextPart{"c"}}}},
        {.role = MessageRole::user, .content = {""}},
        {.role = MessageRole::user,
         .content = {MessageContent::Parts{types::TextPart{"x\ny"}, image, audio, types::TextPart{"z"}}}},
        {.role = MessageRole::developer, .content = {numbered(30)}},
    };
    ContextCompressor compressor(
        config::TextCompressionConfig{.max_files_in_listing = 2, .keep_last_lines = 0});
    const CompressedMessages compressed = compressor.compress_messages(messages);
    const std::vector<ChatMessage>& out = compressed.messages;

    ASSERT_EQ(out.size(), messages.size());
    EXPECT_EQ(out[0], messages[0]);
    // Everything but the content is carried over.
    ChatMessage expected_cut = messages[1];
    expected_cut.content = {"[Output truncated: 3 lines -> showing first 2]\nline 1\nline 2\n"};
    EXPECT_EQ(out[1], expected_cut);
    EXPECT_EQ(out[2], messages[2]);
    EXPECT_EQ(out[3], messages[3]);
    // Within the limit, parts go as they came.
    EXPECT_EQ(out[4], messages[4]);
    EXPECT_EQ(out[5], messages[5]);
    // Parts are joined by line feeds before counting: three lines, cut to one text part.
    EXPECT_EQ(out[6].content, (MessageContent{MessageContent::Parts{types::TextPart{
                                  "[Output truncated: 3 lines -> showing first 2]\na\nb\n"}}}));
    EXPECT_EQ(out[7], messages[7]);
    // The shortened text first, then what is not text, in its order.
    EXPECT_EQ(out[8].content,
              (MessageContent{MessageContent::Parts{
                  types::TextPart{"[Output truncated: 3 lines -> showing first 2]\nx\ny\n"}, image, audio}}));
    // A developer turn is a system turn: never shortened.
    EXPECT_EQ(out[9], messages[9]);

    // Only user messages count, as texts: 24 + 5 + 0 + 5 + 0 + 5 bytes in, the cut texts out. The
    // markers outweigh what they cut here, so nothing counts as removed.
    std::uint64_t compressed_bytes = 0;
    for (std::size_t i : {1, 4, 5, 6, 7, 8}) compressed_bytes += out[i].content.text_content().size();
    EXPECT_EQ(compressed.sizes,
              (types::CompressionSizes{.original_bytes = 39, .compressed_bytes = compressed_bytes}));
    EXPECT_EQ(compressed_bytes, 3 * 47 + 14 + 5 + 4 + 4);
    EXPECT_EQ(compressed.sizes.bytes_removed(), 0u);
}

}  // namespace
}  // namespace quellbox::pipeline
