// The HTTP/1.1 request parser, driven as the connection drives it (head first, then the body eagerly,
// refusing to hold more than max_held_bytes unparsed), once with the whole input and once with the
// input arriving in small pieces. Both must agree: a request read whole is the same request when it
// trickles in, and one refused whole is refused. The one exception is the held-bytes limit, which
// looks at what waits unparsed: a line beyond it may pass when it arrives whole, as it may in one
// large read of a connection. The same holds for the head limit, which a head read whole meets only
// after its request line, and a trickling head from its first byte. Every request read is also judged
// by the host filter, whose verdict must not depend on the case of the letters.
#include "http_server/http1_request_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/host_filter.hpp"
#include "types/ascii_case.hpp"

namespace {

using quellbox::http::Http1RequestParser;
namespace beast_http = boost::beast::http;

// Small enough that the inputs libFuzzer makes by default (up to 4 KiB) outgrow them together.
constexpr std::size_t kMaxHeaderBytes = 1024;
constexpr std::size_t kMaxBodyBytes = 2048;

struct Outcome {
    boost::beast::error_code error;
    quellbox::http::Request request;
};

Outcome parse(std::string_view input, std::size_t piece) {
    Http1RequestParser parser(kMaxHeaderBytes, kMaxBodyBytes);
    std::string buffer;
    std::size_t offset = 0;
    bool head_read = false;
    for (;;) {
        if (!buffer.empty()) {
            boost::beast::error_code ec;
            const std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
            buffer.erase(0, used);
            if (ec != beast_http::error::need_more) {
                if (ec) return {ec, std::move(parser.request())};
                if (!head_read && parser.is_header_done()) {
                    head_read = true;
                    parser.eager(true);
                }
                if (parser.is_done()) return {{}, std::move(parser.request())};
                if (used > 0) continue;
            }
        }
        if (buffer.size() >= parser.max_held_bytes()) return {beast_http::error::buffer_overflow, {}};
        if (offset == input.size()) {
            const auto ec =
                parser.got_some() ? beast_http::error::partial_message : beast_http::error::end_of_stream;
            return {ec, std::move(parser.request())};
        }
        const std::string_view next = input.substr(offset, piece);
        buffer.append(next);
        offset += next.size();
    }
}

bool same(const quellbox::http::Request& a, const quellbox::http::Request& b) {
    if (a.method != b.method || a.target != b.target || a.body != b.body ||
        a.body_too_large != b.body_too_large || a.headers.size() != b.headers.size())
        return false;
    for (std::size_t i = 0; i < a.headers.size(); ++i) {
        if (a.headers.fields()[i].name != b.headers.fields()[i].name ||
            a.headers.fields()[i].value != b.headers.fields()[i].value)
            return false;
    }
    return true;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

void judge_hosts(const quellbox::http::Request& request) {
    static const quellbox::server::HostFilter loopback("127.0.0.1", {"proxy.internal", "[fd00::1]"});
    static const quellbox::server::HostFilter wildcard("0.0.0.0", {});
    for (const quellbox::http::Header field : request.headers.fields()) {
        if (!quellbox::types::iequals(field.name, "host")) continue;
        if (loopback.allows(field.value) != loopback.allows(upper(field.value))) std::abort();
        if (!wildcard.allows(field.value)) std::abort();
    }
    loopback.allows(request.headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the size of the pieces for the second reading.
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = parse(input, input.size() + 1);
    const Outcome pieces = parse(input, piece);
    // A malformed head may be refused at once when it arrives whole, and only at the end of the input
    // when it trickles in (the parser waits for the whole head before looking again): both refuse it,
    // so only the verdict has to agree.
    const bool held_too_much = whole.error == beast_http::error::buffer_overflow ||
                               pieces.error == beast_http::error::buffer_overflow;
    if (held_too_much && input.size() < kMaxHeaderBytes + kMaxBodyBytes) std::abort();
    const bool long_head = input.find("\r\n\r\n") + 4 > kMaxHeaderBytes;
    const bool head_limit_by_arrival = long_head && (whole.error == beast_http::error::header_limit ||
                                                     pieces.error == beast_http::error::header_limit);
    if (static_cast<bool>(whole.error) != static_cast<bool>(pieces.error) && !held_too_much &&
        !head_limit_by_arrival) {
        std::fprintf(stderr, "whole: %s, in pieces of %zu: %s\n", whole.error.message().c_str(), piece,
                     pieces.error.message().c_str());
        std::abort();
    }
    if (!whole.error && !pieces.error && !same(whole.request, pieces.request)) std::abort();
    if (!whole.error) judge_hosts(whole.request);
    return 0;
}
