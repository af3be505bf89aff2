#include "support/test_proxy.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "support/byte_relay.hpp"

namespace quellbox::testing {
namespace {

// The port after "127.0.0.1:" in the text, 0 when there is none.
std::uint16_t loopback_port_in(std::string_view text) {
    constexpr std::string_view kHost = "127.0.0.1:";
    std::size_t at = text.find(kHost);
    if (at == std::string_view::npos) return 0;
    unsigned port = 0;
    const char* begin = text.data() + at + kHost.size();
    std::from_chars(begin, text.data() + text.size(), port);
    return static_cast<std::uint16_t>(port);
}

}  // namespace

TestProxy::TestProxy(bool refuse_tunnels) : TestProxy(Options{.refuse_tunnels = refuse_tunnels}) {}

TestProxy::TestProxy(Options options)
    : options_(std::move(options)),
      listener_(std::make_unique<ThreadedListener>([this](int fd, int stop_fd) { serve(fd, stop_fd); })) {}

// Ends the listener before any other member is destroyed, as its threads call serve on this
// object.
TestProxy::~TestProxy() { listener_.reset(); }

std::uint16_t TestProxy::port() const { return listener_->port(); }

std::string TestProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> TestProxy::request_lines() const {
    std::lock_guard lock(mutex_);
    return request_lines_;
}

void TestProxy::serve(int fd, int stop_fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        long got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(fd);
            return;
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard lock(mutex_);
        request_lines_.push_back(line);
    }
    const bool tunnel = line.starts_with("CONNECT ");
    int upstream = -1;
    if (!(tunnel && options_.refuse_tunnels)) {
        std::uint16_t port =
            tunnel && options_.tunnel_port != 0 ? options_.tunnel_port : loopback_port_in(line);
        if (port != 0) upstream = connect_to_loopback(port);
    }
    if (upstream < 0) {
        send_all(RelayEnd{fd}, tunnel ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                                      : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    } else {
        bool ready = tunnel ? send_all(RelayEnd{fd}, "HTTP/1.1 200 Connection established\r\n\r\n" +
                                                         options_.after_tunnel_answer)
                            : send_all(RelayEnd{upstream}, head);
        if (ready) relay(RelayEnd{fd}, RelayEnd{upstream}, stop_fd);
        ::close(upstream);
    }
    ::close(fd);
}

}  // namespace quellbox::testing
