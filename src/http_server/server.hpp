#pragma once
// HttpServer: accepts TCP connections on a bound address and serves HTTP/1.1 (keep-alive) or HTTP/2
// with prior knowledge on them, one coroutine per connection on one of the loops, handing each request
// to the Handler. Knows nothing of what the requests mean.
//
// Malformed requests (answered 400), oversized headers (431) and clients that vanish close their
// connection; serving goes on. Beyond max_connections, new connections are closed as they come. A
// handler that throws is answered 500 (and its HTTP/1.1 connection closed). A failed accept does not stop
// serving. Answers carry the handler's headers plus the framing (content-length, or chunks for a streamed
// body; connection where the client's HTTP version would assume otherwise), nothing else.
//
// The handler is called concurrently from several threads, for different connections; the requests of
// one HTTP/1.1 connection reach it one after the other, those of one HTTP/2 connection concurrently
// on that connection's loop thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "error/io_failure.hpp"
#include "http_server/message.hpp"
#include "runtime/task.hpp"

namespace quellbox::http {

struct ServerOptions {
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;  // longer bodies are flagged on the Request, not read
    std::size_t max_header_bytes = 64 * 1024;           // request line and headers together
    std::chrono::seconds header_timeout{60};            // idle keep-alive connection, or a slow request head
    std::chrono::seconds body_timeout{60};              // reading a request body
    std::chrono::seconds write_timeout{60};             // handing one piece of an answer to the client
    std::uint32_t max_concurrent_streams = 100;         // per HTTP/2 connection
    // Connections open at once; one accepted beyond them is closed at once, unread.
    std::size_t max_connections = 10'000;
    // When set, holds the number of client connections open now, from accept to close. Must outlive
    // every connection.
    std::atomic<std::int64_t>* open_connections = nullptr;
    // When set, counts the connections closed for max_connections. Must outlive the server.
    std::atomic<std::uint64_t>* refused_connections = nullptr;
};

// An IP address (v4 or v6, as text) and a port.
struct SocketAddress {
    std::string ip;
    std::uint16_t port = 0;
    bool v6 = false;

    // "127.0.0.1:8080", "[::1]:8080".
    std::string to_string() const;
};

class HttpServer {
  public:
    // Binds and listens on the first loop. Accepted connections are spread over the loops, one after
    // the other, and each is served on its own. The failure is the operating system's.
    static std::expected<std::unique_ptr<HttpServer>, error::IoFailure> bind(
        std::vector<runtime::Executor> loops, const SocketAddress& address, Handler handler,
        ServerOptions options = {});
    // The same with one loop.
    static std::expected<std::unique_ptr<HttpServer>, error::IoFailure> bind(runtime::Executor executor,
                                                                             const SocketAddress& address,
                                                                             Handler handler,
                                                                             ServerOptions options = {}) {
        return bind(std::vector<runtime::Executor>{std::move(executor)}, address, std::move(handler),
                    options);
    }
    ~HttpServer();

    // The bound address (with the real port when bound to port 0).
    SocketAddress local_address() const;

    // Accepts connections until the listener fails for good; returns that failure. A failed accept
    // (out of file descriptors, a connection aborted before it was accepted) is retried after a short
    // pause. The server must outlive this task; connections already accepted may outlive both.
    runtime::Task<error::IoFailure> serve();

    struct Impl;

  private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quellbox::http
