#pragma once
// ResponseParser: reads an HTTP/1.1 answer from bytes, incrementally: the status and the header fields
// into a Headers list, then the body (de-chunked) appended to whatever string the caller points it at,
// so that body bytes are copied once, straight into the piece that is handed on. Framing follows the
// message (length, chunked, or the end of the connection); no limit on the body, 64 KiB on the head.
// No I/O; one instance per answer (an interim 1xx answer is read with one of its own).

#include <boost/beast/http/basic_parser.hpp>
#include <string>

#include "http/headers.hpp"

namespace quellbox::http {

class ReadBuffer;

class ResponseParser final : public boost::beast::http::basic_parser<false> {
  public:
    static constexpr std::uint32_t kHeaderLimit = 64 * 1024;

    ResponseParser();
    // Moved while it holds no body sink: between reading the head and handing it to the answer.
    ResponseParser(ResponseParser&&) = default;
    ResponseParser& operator=(ResponseParser&&) = default;

    unsigned status() const { return status_; }
    Headers take_headers() { return std::move(headers_); }
    // Where the body bytes go from now on; must be set before body bytes are put.
    void body_to(std::string* sink) { sink_ = sink; }

  private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
    void on_response_impl(int code, string_view, int, error_code&) override {
        status_ = static_cast<unsigned>(code);
    }
    void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
        headers_.add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return take(body); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        return take(body);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t take(string_view body) {
        sink_->append(body.data(), body.size());
        return body.size();
    }

    unsigned status_ = 0;
    Headers headers_;
    std::string* sink_ = nullptr;
};

// Feeds the buffered bytes to the parser and drops those it used. A parser that needs more bytes than
// are buffered has not failed.
boost::beast::error_code parse_buffered(ResponseParser& parser, ReadBuffer& buffer);

}  // namespace quellbox::http
