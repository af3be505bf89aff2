/*
 * Runs a redis-server found on the PATH as a child process on a loopback port. The port is picked
 * once, at construction, so url() stays the same across stop() and start(). Both the constructor
 * and a restart go through start(), which returns only after the ready message was seen or the
 * wait failed.
 */
#include "support/redis_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace quellbox::testing {
namespace {

// A port nobody listens on now: the kernel's pick for a socket bound and closed at once.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back.
    // If either call fails the result is 0, which start() refuses.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace

std::optional<std::filesystem::path> RedisServer::program() {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "/usr/bin:/usr/sbin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(directory) / "redis-server";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

RedisServer::RedisServer() : port_(free_port()) { start(); }

RedisServer::~RedisServer() { stop(); }

std::string RedisServer::url(unsigned db) const {
    return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db);
}

void RedisServer::stop() {
    // Does nothing harmful when no process exists, so repeated calls and the destructor need no
    // check.
    if (process_) process_->kill();
    process_.reset();
    ready_ = false;
}

bool RedisServer::start() {
    const auto binary = program();
    if (!binary || port_ == 0) return false;
    // An earlier process would hold the same port, so it is ended before the new one binds.
    stop();
    process_ = std::make_unique<ChildProcess>(
        ChildProcess::Program{*binary},
        std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                                 "--appendonly", "no", "--dir", dir_.path().string(), "--daemonize", "no"},
        dir_.path());
    ready_ = process_->wait_for_output("Ready to accept connections");
    return ready_;
}

}  // namespace quellbox::testing
