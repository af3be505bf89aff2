#include "http_client/response_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http_client/read_buffer.hpp"

namespace quellbox::http {

ResponseParser::ResponseParser() {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
}

boost::beast::error_code parse_buffered(ResponseParser& parser, ReadBuffer& buffer) {
    boost::beast::error_code ec;
    const std::string_view data = buffer.data();
    const std::size_t used = parser.put(boost::asio::buffer(data.data(), data.size()), ec);
    buffer.consume(used);
    if (ec == boost::beast::http::error::need_more) ec = {};
    return ec;
}

}  // namespace quellbox::http
