#pragma once
// TestProxy: an HTTP proxy on 127.0.0.1 (port 0) for tests. A CONNECT request opens a tunnel to the
// named loopback port (or is refused with 403, when the proxy is made to refuse); any other request,
// in absolute form ("POST http://127.0.0.1:<port>/path"), is passed on unchanged, with the rest of its
// connection, to the port it names. The first line of every request the proxy reads is recorded.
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
    explicit TestProxy(bool refuse_tunnels = false);
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string url() const;
    std::vector<std::string> request_lines() const;

private:
    void serve(int fd, int stop_fd);

    bool refuse_tunnels_;
    mutable std::mutex mutex_;
    std::vector<std::string> request_lines_;
    std::unique_ptr<ThreadedListener> listener_;  // last: its threads use the members above
};

}  // namespace quellbox::testing
