#include "http/http1_request_parser.hpp"

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace quellbox::http {
namespace {

struct ParserCase {
    // Becomes part of the test's name, so GoogleTest allows just letters, digits and underscores,
    // and no two cases may share one.
    std::string name;
    std::string bytes;
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::string body;
    // Major and minor digit in one number: 10 for HTTP/1.0 and 11 for HTTP/1.1.
    int version;
    bool expects_continue;
};

// Feeds the bytes in two parts, split at `split`, as they would arrive from a socket.
Request parse_split(Http1RequestParser& parser, std::string_view bytes, std::size_t split) {
    std::size_t used = 0;
    // Counts the bytes that have arrived so far, not the size of a part: with a split at 5 the
    // first pass offers bytes 0 to 4, the second everything not yet used up to the end.
    for (const std::size_t available : {split, bytes.size()}) {
        while (!parser.is_done() && used < available) {
            boost::beast::error_code ec;
            used += parser.put(boost::asio::buffer(bytes.data() + used, available - used), ec);
            // The parser needs more than this part holds. What it did not consume is offered again
            // with the second part, because `used` counts consumed bytes alone; in the second
            // part, the is_done check below then reports an incomplete message.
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
        // Has to stop the test on a mismatch, since the loop below indexes the parsed fields by
        // the expected count. Fields are compared in order and by exact spelling, so X-A and x-a
        // stay two fields.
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

}  // namespace
}  // namespace quellbox::http
