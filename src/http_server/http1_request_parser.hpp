#pragma once
// Http1RequestParser: reads one HTTP/1.x request straight into a Request (method, target, fields in
// order, body), without an intermediate message object. Trailer fields of a chunked body are read and
// dropped: they never become headers. A transfer-encoding that does not end in chunked is malformed
// (error::bad_transfer_encoding). One parser per request; not reusable, not thread-safe. Body
// and header limits are the parser's: exceeding them fails the parse with error::body_limit /
// error::header_limit, and what was read up to then stays in request().

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>

#include "http_server/message.hpp"

namespace quellbox::http {

class Http1RequestParser final : public boost::beast::http::basic_parser<true> {
  public:
    Http1RequestParser(std::size_t max_header_bytes, std::size_t max_body_bytes);

    Request& request() { return request_; }
    // 10 for HTTP/1.0, 11 for HTTP/1.1; valid once the request line is read.
    int version() const { return version_; }
    // The client sent "Expect: 100-continue" and waits for the interim answer before the body.
    bool expects_continue() const { return expects_continue_; }
    // The most input that may wait unparsed for the parser to need more: its head and body limits
    // together. The base class bounds a head, not a chunk's size line or the trailer, which it holds
    // whole until their line ends; a reader holding this much for them refuses the request.
    std::size_t max_held_bytes() const { return max_held_bytes_; }

  private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb method, string_view method_text, string_view target,
                         int version, error_code& ec) override;
    void on_response_impl(int status, string_view reason, int version, error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, string_view name_text, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
    std::size_t on_body_impl(string_view bytes, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, string_view bytes, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    Request request_;
    std::size_t max_held_bytes_;
    int version_ = 11;
    bool expects_continue_ = false;
    bool has_transfer_encoding_ = false;
};

}  // namespace quellbox::http
