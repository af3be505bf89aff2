#pragma once
// HttpServer: accepts TCP connections on a bound address and serves HTTP/1.1 on them (keep-alive, one
// coroutine per connection on its own strand), handing each request to the Handler. Knows nothing of
// what the requests mean.
//
// Malformed requests, oversized headers and clients that vanish close their connection; serving goes on.
// A failed accept does not stop serving.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "error/io_failure.hpp"
#include "http/message.hpp"
#include "http/task.hpp"

namespace quellbox::http {

struct ServerOptions {
    std::size_t max_body_bytes = 2 * 1024 * 1024;   // longer bodies are flagged on the Request, not read
    std::size_t max_header_bytes = 64 * 1024;       // request line and headers together
    std::chrono::seconds header_timeout{60};        // idle keep-alive connection, or a slow request head
    std::chrono::seconds body_timeout{60};          // reading a request body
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
    // Binds and listens. The failure is the operating system's.
    static std::expected<std::unique_ptr<HttpServer>, error::IoFailure> bind(
        Executor executor, const SocketAddress& address, Handler handler, ServerOptions options = {});
    ~HttpServer();

    // The bound address (with the real port when bound to port 0).
    SocketAddress local_address() const;

    // Accepts connections until the listener fails for good; returns that failure.
    Task<error::IoFailure> serve();

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quellbox::http
