#include "http/serve_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <string_view>

#include "http/http2_connection.hpp"

namespace quellbox::http {

namespace {

namespace asio = boost::asio;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kReadSize = 16 * 1024;

}  // namespace

Task<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionContext> context) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(socket.get_executor(), context->options.header_timeout);
    std::string received;
    // Mostly one read: an HTTP/1.1 request differs from the preface in its first byte, and an HTTP/2
    // client sends the whole preface at once.
    for (;;) {
        const std::size_t at = received.size();
        received.resize(at + kReadSize);
        auto outcome =
            co_await (socket.async_read_some(asio::buffer(received.data() + at, kReadSize), kAsTuple) ||
                      deadline.async_wait(kAsTuple));
        if (outcome.index() == 1) co_return;
        auto [ec, size] = std::get<0>(outcome);
        if (ec) co_return;
        received.resize(at + size);
        // The connection may stay open for long, and what serves it next may keep these bytes as long:
        // keep the bytes read, not the room for a whole read.
        received.shrink_to_fit();
        const std::size_t compared = std::min(received.size(), kPreface.size());
        if (std::string_view(received).substr(0, compared) != kPreface.substr(0, compared)) {
            co_await serve_http1(std::move(socket), std::move(context), received);
            co_return;
        }
        if (received.size() >= kPreface.size()) {
            co_await serve_http2(std::move(socket), std::move(context), std::move(received));
            co_return;
        }
    }
}

}  // namespace quellbox::http
