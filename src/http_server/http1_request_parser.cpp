#include "http_server/http1_request_parser.hpp"

#include "types/ascii_case.hpp"

namespace quellbox::http {

namespace beast_http = boost::beast::http;

Http1RequestParser::Http1RequestParser(std::size_t max_header_bytes, std::size_t max_body_bytes)
    : max_held_bytes_(max_header_bytes + max_body_bytes) {
    header_limit(static_cast<std::uint32_t>(max_header_bytes));
    body_limit(max_body_bytes);
}

namespace {

// A target in absolute form ("http://host/path?q", as sent to proxies) in the origin form the handlers
// route on ("/path?q"); other targets as sent.
std::string origin_form(std::string_view target) {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::string(target);
    const std::string_view scheme = target.substr(0, scheme_end);
    if (!types::iequals(scheme, "http") && !types::iequals(scheme, "https")) return std::string(target);
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::size_t path = rest.find_first_of("/?");
    if (path == std::string_view::npos) return "/";
    return rest[path] == '/' ? std::string(rest.substr(path)) : "/" + std::string(rest.substr(path));
}

}  // namespace

void Http1RequestParser::on_request_impl(beast_http::verb, string_view method_text, string_view target,
                                         int version, error_code&) {
    request_.method.assign(method_text.data(), method_text.size());
    request_.target = origin_form(std::string_view(target.data(), target.size()));
    version_ = version;
}

// Only requests reach this parser; the base class never calls this for is_request == true.
void Http1RequestParser::on_response_impl(int, string_view, int, error_code&) {}

void Http1RequestParser::on_field_impl(beast_http::field name, string_view name_text, string_view value,
                                       error_code&) {
    // A trailer arrives after the handler's view of the request is fixed, and a client could use it to
    // slip in fields (credentials, routing switches) that no header check saw.
    if (is_header_done()) return;
    if (name == beast_http::field::transfer_encoding) has_transfer_encoding_ = true;
    if (name == beast_http::field::expect &&
        types::iequals(std::string_view(value.data(), value.size()), "100-continue")) {
        expects_continue_ = true;
    }
    request_.headers.add(std::string_view(name_text.data(), name_text.size()),
                         std::string_view(value.data(), value.size()));
}

void Http1RequestParser::on_header_impl(error_code& ec) {
    // A request whose codings do not end in chunked has no length a server can know; read as an
    // empty body, its bytes would be taken for the next request.
    if (has_transfer_encoding_ && !chunked()) ec = beast_http::error::bad_transfer_encoding;
}

// The body grows as its bytes arrive: a declared length costs nothing until it is sent.
void Http1RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t Http1RequestParser::on_body_impl(string_view bytes, error_code&) {
    request_.body.append(bytes.data(), bytes.size());
    return bytes.size();
}

void Http1RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t Http1RequestParser::on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) {
    request_.body.append(bytes.data(), bytes.size());
    return bytes.size();
}

void Http1RequestParser::on_finish_impl(error_code&) {}

}  // namespace quellbox::http
