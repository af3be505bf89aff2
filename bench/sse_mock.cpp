// A mock model server for the load benchmarks: answers every POST with a chat-completion event stream.
// The path picks the stream:
//   .../fast/...  200 events of about 250 bytes, the usage event and "data: [DONE]", at once
//   .../slow/...  one event per second, ten of them
//   .../big/...   64 MiB of events as fast as the reader takes them
// Usage: sse_mock <port>   (port 0 picks one; the chosen port is printed on the first line)

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
// With this token an awaited call hands back its error code as the first value of a tuple instead
// of throwing, so serve and accept_loop can test each failure in place.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string event(int index) {
    std::string content(180, 'x');
    return "data: "
           "{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{"
           "\"content\":\"" +
           content + std::to_string(index) + "\"}}]}\n\n";
}

// Frames data as one HTTP chunk: its size in hex, a line break, the data, a line break. 26 bytes
// get the size line "1a". The size counts only the data, not the framing.
std::string chunk(const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

const std::string kHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
const std::string kTail =
    chunk(
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":120,\"completion_tokens\":200}}\n\ndata: "
        "[DONE]\n\n") +
    "0\r\n\r\n";

asio::awaitable<void> serve(tcp::socket socket) {
    std::string in;
    for (;;) {
        auto [read_error, head_end] =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", kTuple);
        if (read_error) co_return;
        std::string head = in.substr(0, head_end);
        std::size_t length = 0;
        if (auto at = head.find("ontent-Length: "); at != std::string::npos)
            length = std::stoul(head.substr(at + 15));
        if (auto at = head.find("ontent-length: "); at != std::string::npos)
            length = std::stoul(head.substr(at + 15));
        if (in.size() < head_end + length) {
            auto [body_error, n] =
                co_await asio::async_read(socket, asio::dynamic_buffer(in),
                                          asio::transfer_exactly(head_end + length - in.size()), kTuple);
            if (body_error) co_return;
        }
        in.erase(0, head_end + length);

        std::string out = kHead;
        if (head.find("/slow/") != std::string::npos) {
            asio::steady_timer timer(socket.get_executor());
            for (int i = 0; i < 10; ++i) {
                out += chunk(event(i));
                auto [write_error, n] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
                if (write_error) co_return;
                out.clear();
                timer.expires_after(std::chrono::seconds(1));
                co_await timer.async_wait(kTuple);
            }
        } else if (head.find("/big/") != std::string::npos) {
            std::string block;
            for (int i = 0; i < 256; ++i) block += event(i);
            const std::string block_chunk = chunk(block);
            std::size_t sent = 0;
            for (; sent < (64u << 20); sent += block.size()) {
                std::vector<asio::const_buffer> buffers;
                buffers.push_back(asio::buffer(out));
                buffers.push_back(asio::buffer(block_chunk));
                auto [write_error, n] = co_await asio::async_write(socket, buffers, kTuple);
                if (write_error) co_return;
                out.clear();
            }
        } else {
            for (int i = 0; i < 200; ++i) out += chunk(event(i));
        }
        out += kTail;
        auto [write_error, n] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
        if (write_error) co_return;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(kTuple);
        if (error) continue;
        // Turns off the delay that gathers small packets, which could hold back an event and
        // distort the times a client measures.
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    asio::io_context context;
    tcp::acceptor acceptor(context,
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(argc > 1 ? std::stoi(argv[1]) : 0)));
    acceptor.listen(4096);
    std::cout << acceptor.local_endpoint().port() << std::endl;
    asio::co_spawn(context, accept_loop(acceptor), asio::detached);
    context.run();
}
