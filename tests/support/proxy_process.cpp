#include "support/proxy_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace quellbox::testing {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr auto kSafetyLimit = std::chrono::seconds(20);

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

ProxyProcess::ProxyProcess(ProxyOptions options) {
    // The free port may be taken by somebody else before the proxy binds it: try a few.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) ready_ = start(options);
}

bool ProxyProcess::start(const ProxyOptions& options) {
    port_ = free_port();
    std::ostringstream yaml;
    yaml << "server:\n  bind: \"127.0.0.1:" << port_ << "\"\n  upstream-url: \"" << options.upstream_url
         << "\"\n  upstream-timeout-secs: " << options.upstream_timeout_secs << "\nllm:\n  endpoint: \""
         << options.llm_endpoint << "\"\n  model: \"" << options.llm_model << "\"\nlogging:\n  level: \""
         << options.log_level << "\"\n"
         << options.extra_yaml;
    const std::string config = dir_.write("quellbox.yaml", yaml.str()).string();
    const std::string out = (dir_.path() / "stdout.log").string();
    const std::string err = (dir_.path() / "stderr.log").string();
    const char* binary = std::getenv("QUELLBOX_BINARY");
    if (!binary) return false;

    pid_ = ::fork();
    if (pid_ == 0) {
        int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
        ::setenv("NO_COLOR", "1", 1);
        ::execl(binary, binary, "--config", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (accepts_connections(port_)) return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

ProxyProcess::~ProxyProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string ProxyProcess::output() const {
    std::ifstream in(dir_.path() / "stdout.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ProxyProcess::wait_for_output(std::string_view needle) const {
    const auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

}  // namespace quellbox::testing
