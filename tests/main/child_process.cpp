/*
 * Starts the binary with fork and execve, its two output streams tied to pipes, and gathers what
 * it writes into result_. read_some does the polling and reading; wait_for_output, wait and kill
 * loop over it. wait and kill end in reap, which stores the status and sets pid_ to -1, so that
 * later calls and the destructor signal nothing.
 */
#include "main/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quellbox::testing {
namespace {

// Bounds one poll, so each arrival of output starts it afresh.
constexpr auto kGuardTime = std::chrono::seconds(30);

std::vector<std::string> child_environment(const std::filesystem::path& cwd,
                                           const ChildProcess::Environment& env) {
    ChildProcess::Environment merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text = *entry;
        std::size_t equals = text.find('=');
        if (equals != std::string_view::npos)
            merged[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    merged["HOME"] = cwd.string();
    merged["XDG_CONFIG_HOME"] = std::nullopt;
    merged["NO_COLOR"] = std::nullopt;
    // Later assignments win: the inherited variables, then the fixed changes, then the caller's.
    // Passing NO_COLOR=1 thus brings back a variable removed just above, and nullopt entries are
    // left out of the result.
    for (const auto& [name, value] : env) merged[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : merged) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    // execve needs a null pointer at the end. The pointers lead into texts, which must stay
    // unchanged while they are in use.
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const Environment& env) {
    const char* binary = std::getenv("QUELLBOX_BINARY");
    if (!binary) throw std::runtime_error("QUELLBOX_BINARY is not set (CTest sets it)");
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = child_environment(cwd, env);
    std::vector<char*> argv_pointers = pointers(argv);
    std::vector<char*> envp_pointers = pointers(envp);

    int out_pipe[2];
    int err_pipe[2];
    // With close-on-exec the program keeps just the copies made by dup2, which lack the flag. Any
    // other holder of a writing end would keep end-of-file from arriving.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The argument and environment arrays are built before this, because a child forked from a
    // threaded process must not allocate.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(binary, argv_pointers.data(), envp_pointers.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) kill();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildProcess::read_some() {
    std::vector<pollfd> fds;
    for (int fd : {out_fd_, err_fd_}) {
        if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
    }
    if (fds.empty()) return false;
    int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::chrono::milliseconds(kGuardTime).count()));
    if (ready <= 0) return false;
    for (const pollfd& p : fds) {
        // A hang-up can set POLLHUP without POLLIN, so testing for POLLIN would miss the end of a
        // stream.
        if (p.revents == 0) continue;
        char buffer[4096];
        ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        bool is_out = p.fd == out_fd_;
        if (n > 0) {
            (is_out ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        ::close(p.fd);
        (is_out ? out_fd_ : err_fd_) = -1;
    }
    return true;
}

bool ChildProcess::wait_for_output(std::string_view text) {
    while (result_.out.find(text) == std::string::npos) {
        // Once standard output is closed no more text can come, even if standard error is still
        // open.
        if (!read_some() || out_fd_ < 0) return result_.out.find(text) != std::string::npos;
    }
    return true;
}

ProcessResult ChildProcess::wait() {
    while (read_some()) {
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) return kill();  // the guard time ran out
    reap();
    return result_;
}

ProcessResult ChildProcess::kill() {
    // After reap pid_ is -1, and kill with -1 would signal every process the user may signal.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    while (read_some()) {
    }
    reap();
    return result_;
}

void ChildProcess::reap() {
    if (pid_ <= 0) return;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // SIGKILL, signal 9, gives 137.
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProcessResult run_quellbox(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const ChildProcess::Environment& env) {
    return ChildProcess(args, cwd, env).wait();
}

}  // namespace quellbox::testing
