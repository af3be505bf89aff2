#pragma once
// TestProxy: an HTTP proxy on 127.0.0.1 (port 0) for tests. A CONNECT request opens a tunnel to the
// named loopback port (or is refused with 403, when the proxy is made to refuse); any other request,
// in absolute form ("POST http://127.0.0.1:<port>/path"), is passed on unchanged, with the rest of its
// connection, to the port it names. The first line of every request the proxy reads is recorded.
// Options make it misbehave the way a hostile proxy would.
//
// Thread-safety: one thread per connection; members may be called from any thread. The destructor
// stops every thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quellbox::testing {

class ThreadedListener;

class TestProxy {
  public:
    struct Options {
        bool refuse_tunnels = false;
        // Sent together with the answer to CONNECT, before any byte of the tunnel.
        std::string after_tunnel_answer;
        // Every tunnel goes to this loopback port, whatever host and port it names; 0: the port named.
        std::uint16_t tunnel_port = 0;
    };

    explicit TestProxy(bool refuse_tunnels = false);
    explicit TestProxy(Options options);
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string url() const;
    std::vector<std::string> request_lines() const;

  private:
    void serve(int fd, int stop_fd);

    Options options_;
    mutable std::mutex mutex_;
    std::vector<std::string> request_lines_;
    std::unique_ptr<ThreadedListener> listener_;  // last: its threads use the members above
};

}  // namespace quellbox::testing
