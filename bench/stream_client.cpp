// A load client for streamed answers: opens N streams at a fixed rate, each a POST on its own
// connection, and reads each to its end. Prints how many completed, and the time from sending the
// request to the first event (after the head) as p50 and p99.
// Usage: stream_client <port> <path> <streams> <per-second> <body>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as the first tuple value rather than as exceptions, so one_stream can count a
// failure and end.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Shared by all streams without a lock, since they run on the one thread that calls run. Each
// finished stream adds one to either completed or failed; one that breaks off after its first
// event is in failed and still has its time in first_event_ms.
struct Results {
    std::vector<double> first_event_ms;
    int completed = 0;
    int failed = 0;
};

asio::awaitable<void> one_stream(tcp::endpoint endpoint, const std::string& request, Results& results) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_error] = co_await socket.async_connect(endpoint, kTuple);
    if (connect_error) {
        results.failed += 1;
        co_return;
    }
    const auto sent = Clock::now();
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
    if (write_error) {
        results.failed += 1;
        co_return;
    }
    std::string received;
    bool first_seen = false;
    char buffer[4096];
    for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
        if (n > 0) received.append(buffer, n);
        std::size_t head_end = received.find("\r\n\r\n");
        if (!first_seen && head_end != std::string::npos &&
            received.find("data: ", head_end) != std::string::npos) {
            first_seen = true;
            results.first_event_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
        // Only the end is looked for from here on; keep the tail that may hold it.
        if (received.find("0\r\n\r\n") != std::string::npos && received.ends_with("0\r\n\r\n")) {
            results.completed += 1;
            co_return;
        }
        if (received.size() > 64) received.erase(0, received.size() - 16);
        if (error) {
            results.failed += 1;
            co_return;
        }
    }
}

// Sorts its own copy, leaving the caller's order alone. With no values it gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // The rank is rounded down: of 100 values, p50 takes index 49 (from 49.5) and p99 index 98
    // (from 98.01).
    return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: stream_client <port> <path> <streams> <per-second> <body>\n");
        return 2;
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(std::stoi(argv[1])));
    const int streams = std::stoi(argv[3]);
    const int per_second = std::stoi(argv[4]);
    const std::string body = argv[5];
    const std::string request =
        std::string("POST ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    asio::io_context context;
    Results results;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(context);
            const auto start = Clock::now();
            for (int i = 0; i < streams; ++i) {
                timer.expires_at(start + std::chrono::microseconds(1'000'000LL * i / per_second));
                co_await timer.async_wait(kTuple);
                asio::co_spawn(context, one_stream(endpoint, request, results), asio::detached);
            }
        },
        asio::detached);
    context.run();
    std::printf("%d of %d streams complete (%d failed); first event p50 %.2f ms, p99 %.2f ms\n",
                results.completed, streams, results.failed, percentile(results.first_event_ms, 0.5),
                percentile(results.first_event_ms, 0.99));
}
