#pragma once
// Helpers shared by the test servers that pass bytes through (TlsFront, TestProxy): loopback
// listening and connecting, and a relay between two sockets, either of which may carry TLS.

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

namespace quellbox::testing {

// 127.0.0.1 and the port.
sockaddr_in loopback_address(std::uint16_t port);
// A socket bound to 127.0.0.1 on a port the system chooses, not listening yet; stores its port.
int bind_to_loopback(std::uint16_t& port);
// A listener on 127.0.0.1, port 0; stores its port.
int listen_on_loopback(std::uint16_t& port);
// A blocking connection to 127.0.0.1:port, or -1.
int connect_to_loopback(std::uint16_t port);

// A listener on 127.0.0.1 (port 0) that serves each accepted connection on a thread of its own with
// serve(fd, stop_fd); serve owns the descriptor. The destructor makes stop_fd readable and joins every
// thread, so serve must return once stop_fd is readable.
class ThreadedListener {
  public:
    using Serve = std::function<void(int fd, int stop_fd)>;

    explicit ThreadedListener(Serve serve);
    ~ThreadedListener();
    ThreadedListener(const ThreadedListener&) = delete;
    ThreadedListener& operator=(const ThreadedListener&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    Serve serve_;
    int listener_ = -1;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
    std::thread accept_thread_;
};

struct RelayEnd {
    int fd;
    SSL* tls = nullptr;
};

// Sends all bytes; false on failure.
bool send_all(const RelayEnd& end, std::string_view bytes);
// Passes bytes both ways until either side ends or stop_fd becomes readable.
void relay(const RelayEnd& a, const RelayEnd& b, int stop_fd);

}  // namespace quellbox::testing
