#pragma once
// Test TLS: a throwaway certificate authority made at run time, and TlsFront, a TLS-terminating
// listener on 127.0.0.1 (port 0) that relays each connection's plain bytes to a backend port (a
// MockServer), one backend connection per TLS connection, so that the mock counts TLS connections.
//
// Thread-safety: TlsFront serves each connection on a thread of its own; its members may be called
// from any thread. The destructor stops every thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quellbox::testing {

class ThreadedListener;

// A CA and a server certificate it signed, for the given subject-alternative names
// ("DNS:localhost,IP:127.0.0.1"). PEM texts.
struct TestCertificates {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;

    static TestCertificates make(const std::string& server_names);
};

class TlsFront {
  public:
    TlsFront(const TestCertificates& certificates, std::uint16_t backend_port);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    std::uint16_t port() const;
    // "https://<host>:<port>" followed by the path.
    std::string url(std::string_view path = "", std::string_view host = "127.0.0.1") const;
    // Handshakes that failed (the client refused the certificate, or gave up).
    std::size_t failed_handshakes() const { return failed_handshakes_.load(); }

  private:
    void serve(int fd, int stop_fd);

    struct Context;
    std::unique_ptr<Context> context_;
    std::uint16_t backend_port_;
    std::atomic<std::size_t> failed_handshakes_{0};
    std::unique_ptr<ThreadedListener> listener_;  // last: its threads use the members above
};

}  // namespace quellbox::testing
