#include "pipeline/context_compressor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellbox::pipeline {
namespace {

// n lines "line 1" ... "line n", each followed by `ending` except the last, which gets `last`.
std::string numbered(int n, std::string_view ending = "\n", std::string_view last = "") {
    std::string text;
    for (int i = 1; i <= n; ++i) {
        text += "line " + std::to_string(i);
        text += i < n ? ending : last;
    }
    return text;
}

struct CompressCase {
    std::string name;
    std::uint64_t limit;
    std::string text;
    std::string expected;
};

void PrintTo(const CompressCase& c, std::ostream* os) { *os << c.name; }

class Compress : public testing::TestWithParam<CompressCase> {};

TEST_P(Compress, CutsToTheFirstLinesBehindTheMarker) {
    const CompressCase& c = GetParam();
    ContextCompressor compressor(config::TextCompressionConfig{.max_files_in_listing = c.limit});
    EXPECT_EQ(compressor.compress(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Compress,
    testing::Values(
        CompressCase{"AtTheLimitUnchanged", 20, numbered(20), numbered(20)},
        CompressCase{"AtTheLimitKeepsCrlfAndFinalFeed", 20, numbered(20, "\r\n", "\r\n"), numbered(20, "\r\n", "\r\n")},
        CompressCase{"OneOverTheLimit", 20, numbered(21),
                     "[Output truncated: 21 lines -> showing first 20]\n" + numbered(20, "\n", "\n")},
        CompressCase{"CrlfLinesComeOutWithPlainFeeds", 20, numbered(25, "\r\n", "\r\n"),
                     "[Output truncated: 25 lines -> showing first 20]\n" + numbered(20, "\n", "\n")},
        CompressCase{"FinalFeedStartsNoLine", 20, numbered(30, "\n", "\n"),
                     "[Output truncated: 30 lines -> showing first 20]\n" + numbered(20, "\n", "\n")},
        CompressCase{"FinalFeedAtTheLimit", 3, "a\nb\nc\n", "a\nb\nc\n"},
        CompressCase{"EmptyLinesCount", 2, "\n\n\n", "[Output truncated: 3 lines -> showing first 2]\n\n\n"},
        // A carriage return belongs to the ending only right before a line feed.
        CompressCase{"LoneCarriageReturnsStayInTheLine", 1, "a\rb\r\nc\r", "[Output truncated: 2 lines -> showing first 1]\na\rb\n"},
        CompressCase{"CarriageReturnWithoutFeedIsOneLine", 0, "a\rb\rc", "[Output truncated: 1 lines -> showing first 0]\n"},
        CompressCase{"EmptyTextHasNoLines", 0, "", ""},
        CompressCase{"LimitZeroLeavesTheMarkerAlone", 0, numbered(5),
                     "[Output truncated: 5 lines -> showing first 0]\n"},
        CompressCase{"InvalidUtf8IsCutAsBytes", 1, "\xff\xfe\n\xc3", "[Output truncated: 2 lines -> showing first 1]\n\xff\xfe\n"}),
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
        {.role = MessageRole::user, .content = {MessageContent::Parts{types::TextPart{"a\nb"}, types::TextPart{"c"}}}},
        {.role = MessageRole::user, .content = {""}},
        {.role = MessageRole::user,
         .content = {MessageContent::Parts{types::TextPart{"x\ny"}, image, audio, types::TextPart{"z"}}}},
        {.role = MessageRole::developer, .content = {numbered(30)}},
    };
    ContextCompressor compressor(config::TextCompressionConfig{.max_files_in_listing = 2});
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
    EXPECT_EQ(out[6].content, (MessageContent{MessageContent::Parts{
                                  types::TextPart{"[Output truncated: 3 lines -> showing first 2]\na\nb\n"}}}));
    EXPECT_EQ(out[7], messages[7]);
    // The shortened text first, then what is not text, in its order.
    EXPECT_EQ(out[8].content, (MessageContent{MessageContent::Parts{
                                  types::TextPart{"[Output truncated: 3 lines -> showing first 2]\nx\ny\n"}, image,
                                  audio}}));
    // A developer turn is a system turn: never shortened.
    EXPECT_EQ(out[9], messages[9]);

    // Only user messages count, as texts: 24 + 5 + 0 + 5 + 0 + 5 bytes in, the cut texts out. The
    // markers outweigh what they cut here, so nothing counts as removed.
    std::uint64_t compressed_bytes = 0;
    for (std::size_t i : {1, 4, 5, 6, 7, 8}) compressed_bytes += out[i].content.text_content().size();
    EXPECT_EQ(compressed.sizes, (types::CompressionSizes{.original_bytes = 39, .compressed_bytes = compressed_bytes}));
    EXPECT_EQ(compressed_bytes, 3 * 47 + 14 + 5 + 4 + 4);
    EXPECT_EQ(compressed.sizes.bytes_removed(), 0u);
}

}  // namespace
}  // namespace quellbox::pipeline
