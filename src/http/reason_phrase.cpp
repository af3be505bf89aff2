#include "http/reason_phrase.hpp"

#include <boost/beast/http/status.hpp>

namespace quellbox::http {

std::string_view reason_phrase(unsigned status) {
    // The registered codes that Beast's table lacks; Beast names all the others.
    switch (status) {
        case 103:
            return "Early Hints";
        case 418:
            return "I'm a teapot";
        case 425:
            return "Too Early";
        default:
            break;
    }
    // Beast's table also names codes outside the registry that servers and proxies do send (499, 599, ...).
    namespace beast_http = boost::beast::http;
    const beast_http::status known = beast_http::int_to_status(status);
    if (known == beast_http::status::unknown) return {};
    const auto phrase = beast_http::obsolete_reason(known);
    return {phrase.data(), phrase.size()};
}

std::string status_text(unsigned status) {
    std::string text = std::to_string(status);
    if (const std::string_view phrase = reason_phrase(status); !phrase.empty()) {
        text += ' ';
        text += phrase;
    }
    return text;
}

}  // namespace quellbox::http
