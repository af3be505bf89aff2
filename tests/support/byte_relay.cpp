#include "support/byte_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quellbox::testing {
namespace {

// As with recv, a result of 0 or less means that the end is finished or has failed.
long receive(const RelayEnd& end, char* buffer, std::size_t size) {
    if (end.tls) return SSL_read(end.tls, buffer, static_cast<int>(size));
    return ::recv(end.fd, buffer, size, 0);
}

}  // namespace

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int bind_to_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot bind on loopback");
    }
    port = ntohs(address.sin_port);
    return fd;
}

int listen_on_loopback(std::uint16_t& port) {
    int fd = bind_to_loopback(port);
    if (::listen(fd, 256) != 0) throw std::runtime_error("cannot listen on loopback");
    return fd;
}

int connect_to_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

namespace {

// Waits for a connection on the listener or for stop_fd; -1 when stopping.
int accept_or_stop(int listener, int stop_fd) {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // The stop descriptor is checked first, so stopping wins over a connection that is
        // waiting.
        if (fds[1].revents) return -1;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
    }
}

}  // namespace

ThreadedListener::ThreadedListener(Serve serve) : serve_(std::move(serve)) {
    // Both descriptors must exist before the thread starts, since it polls them at once.
    listener_ = listen_on_loopback(port_);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    accept_thread_ = std::thread([this] {
        for (;;) {
            int fd = accept_or_stop(listener_, stop_fd_);
            if (fd < 0) return;
            threads_.emplace_back([this, fd] { serve_(fd, stop_fd_); });
        }
    });
}

ThreadedListener::~ThreadedListener() {
    std::uint64_t one = 1;
    // An eventfd stays readable until it is read, and neither accept_or_stop nor relay reads it,
    // so one write wakes all of their pollers.
    [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
    // Only the accept thread adds to threads_, so joining it first makes the loop below free of
    // races without a lock. The descriptors are closed last because the threads poll them until
    // they end.
    accept_thread_.join();
    for (std::thread& thread : threads_) thread.join();
    ::close(listener_);
    ::close(stop_fd_);
}

bool send_all(const RelayEnd& end, std::string_view bytes) {
    while (!bytes.empty()) {
        // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed peer into an error instead of a SIGPIPE that would end the test process.
        long sent = end.tls ? SSL_write(end.tls, bytes.data(), static_cast<int>(bytes.size()))
                            : ::send(end.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void relay(const RelayEnd& a, const RelayEnd& b, int stop_fd) {
    char buffer[16 * 1024];
    for (;;) {
        // Bytes already decrypted and buffered by TLS do not show in poll.
        const RelayEnd* ready = nullptr;
        // If both ends have bytes pending, b is served first and a on a later turn.
        if (a.tls && SSL_pending(a.tls) > 0) ready = &a;
        if (b.tls && SSL_pending(b.tls) > 0) ready = &b;
        if (!ready) {
            pollfd fds[3] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[2].revents) return;
            // poll returned without a stop, so if a has no event, b must have one. If both have, b
            // is still ready at the next poll.
            ready = fds[0].revents ? &a : &b;
        }
        const RelayEnd& other = ready == &a ? b : a;
        long got = receive(*ready, buffer, sizeof buffer);
        // All bytes read are sent on before the buffer is used again. The end of either side ends
        // both directions; the descriptors stay open for the caller.
        if (got <= 0 || !send_all(other, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
    }
}

}  // namespace quellbox::testing
