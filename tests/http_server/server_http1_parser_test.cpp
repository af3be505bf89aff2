#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http_server/http1_request_parser.hpp"

namespace quellbox::http {
namespace {

struct ParserCase {
    std::string name;
    std::string bytes;
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::string body;
    int version;
    bool expects_continue;
};

// Feeds the bytes in two parts, split at `split`, as they would arrive from a socket.
Request parse_split(Http1RequestParser& parser, std::string_view bytes, std::size_t split) {
    std::size_t used = 0;
    for (const std::size_t available : {split, bytes.size()}) {
        while (!parser.is_done() && used < available) {
            boost::beast::error_code ec;
            used += parser.put(boost::asio::buffer(bytes.data() + used, available - used), ec);
            if (ec == boost::beast::http::error::need_more) break;
            if (ec) {
                ADD_FAILURE() << "split at " << split << ": " << ec.message();
                return {};
            }
        }
    }
    EXPECT_TRUE(parser.is_done()) << "split at " << split;
    return parser.request();
}

class Http1RequestParserTest : public ::testing::TestWithParam<ParserCase> {};

TEST_P(Http1RequestParserTest, SameRequestWhereverTheInputIsSplit) {
    const ParserCase& c = GetParam();
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
        Http1RequestParser parser(64 * 1024, 1024);
        const Request request = parse_split(parser, c.bytes, split);

        EXPECT_EQ(request.method, c.method) << "split at " << split;
        EXPECT_EQ(request.target, c.target) << "split at " << split;
        ASSERT_EQ(request.headers.size(), c.headers.size()) << "split at " << split;
        for (std::size_t i = 0; i < c.headers.size(); ++i) {
            EXPECT_EQ(request.headers.fields()[i].name, c.headers[i].name) << "split at " << split;
            EXPECT_EQ(request.headers.fields()[i].value, c.headers[i].value) << "split at " << split;
        }
        EXPECT_EQ(request.body, c.body) << "split at " << split;
        EXPECT_EQ(parser.version(), c.version);
        EXPECT_EQ(parser.expects_continue(), c.expects_continue);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Http1RequestParserTest,
    ::testing::Values(
        ParserCase{"no_body",
                   "GET /health HTTP/1.0\r\nHost: a\r\n\r\n",
                   "GET",
                   "/health",
                   {{"Host", "a"}},
                   "",
                   10,
                   false},
        ParserCase{"length_body",
                   "POST /v1/x?q=1 HTTP/1.1\r\nContent-Length: 11\r\nX-A: 1\r\nx-a: 2\r\n\r\nhello world",
                   "POST",
                   "/v1/x?q=1",
                   {{"Content-Length", "11"}, {"X-A", "1"}, {"x-a", "2"}},
                   "hello world",
                   11,
                   false},
        // Trailer fields are read past but never join the headers, whatever their names.
        ParserCase{"chunked_body_with_extension_and_trailer",
                   "PUT /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
                   "5;name=x\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n"
                   "Authorization: Bearer t\r\nContent-Type: text/evil\r\nExpect: 100-continue\r\n\r\n",
                   "PUT",
                   "/u",
                   {{"Transfer-Encoding", "chunked"}, {"Expect", "100-continue"}},
                   "hello world",
                   11,
                   true},
        ParserCase{"absolute_form_target_is_routed_by_its_path",
                   "GET HTTP://proxy.example:8080/v1/models?x=1 HTTP/1.1\r\n\r\n",
                   "GET",
                   "/v1/models?x=1",
                   {},
                   "",
                   11,
                   false},
        ParserCase{"absolute_form_target_without_path",
                   "GET http://proxy.example?x=1 HTTP/1.1\r\n\r\n",
                   "GET",
                   "/?x=1",
                   {},
                   "",
                   11,
                   false},
        ParserCase{"obsolete_line_folding_becomes_a_space",
                   "GET / HTTP/1.1\r\nx-folded: one\r\n  two\r\n\r\n",
                   "GET",
                   "/",
                   {{"x-folded", "one two"}},
                   "",
                   11,
                   false},
        ParserCase{"custom_method_and_padded_value",
                   "PURGE * HTTP/1.1\r\nx-v:   padded  \r\n\r\n",
                   "PURGE",
                   "*",
                   {{"x-v", "padded"}},
                   "",
                   11,
                   false}),
    [](const auto& info) { return info.param.name; });

// A request's framing the server cannot know: read as an empty body, the rest would be taken for the
// next request. Codings that end in chunked are framed by the chunks.
struct TransferEncodingCase {
    std::string name;
    std::string fields;
    bool malformed;
};

class TransferEncodingTest : public ::testing::TestWithParam<TransferEncodingCase> {};

TEST_P(TransferEncodingTest, OnlyCodingsEndingInChunkedFrameABody) {
    const TransferEncodingCase& c = GetParam();
    const std::string bytes = "POST / HTTP/1.1\r\n" + c.fields + "\r\n5\r\nhello\r\n0\r\n\r\n";
    Http1RequestParser parser(64 * 1024, 1024);
    parser.eager(true);
    boost::beast::error_code ec;

    parser.put(boost::asio::buffer(bytes), ec);

    if (c.malformed) {
        EXPECT_EQ(ec, boost::beast::http::error::bad_transfer_encoding);
    } else {
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(parser.is_done());
        EXPECT_EQ(parser.request().body, "hello");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codings, TransferEncodingTest,
    ::testing::Values(
        TransferEncodingCase{"chunked", "Transfer-Encoding: chunked\r\n", false},
        TransferEncodingCase{"gzip_then_chunked", "Transfer-Encoding: gzip, chunked\r\n", false},
        TransferEncodingCase{"list_over_two_fields",
                             "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
        TransferEncodingCase{"gzip_alone", "Transfer-Encoding: gzip\r\n", true},
        TransferEncodingCase{"chunked_then_gzip", "Transfer-Encoding: chunked, gzip\r\n", true},
        TransferEncodingCase{"identity", "Transfer-Encoding: identity\r\n", true},
        TransferEncodingCase{"empty", "Transfer-Encoding: \r\n", true},
        TransferEncodingCase{"not_chunked_beside_a_length",
                             "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", true},
        TransferEncodingCase{"not_chunked_before_a_length",
                             "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", true}),
    [](const auto& info) { return info.param.name; });

TEST(Http1RequestParser, DeclaredLengthReservesNothingBeforeTheBytesCome) {
    Http1RequestParser parser(64 * 1024, 4 * 1024 * 1024);
    const std::string bytes = "POST / HTTP/1.1\r\nContent-Length: 4000000\r\n\r\nfirst bytes";
    boost::beast::error_code ec;

    const std::size_t head = parser.put(boost::asio::buffer(bytes), ec);
    parser.put(boost::asio::buffer(bytes.data() + head, bytes.size() - head), ec);

    EXPECT_FALSE(parser.is_done());
    EXPECT_EQ(parser.request().body, "first bytes");
    EXPECT_LT(parser.request().body.capacity(), 64u * 1024);
}

}  // namespace
}  // namespace quellbox::http
