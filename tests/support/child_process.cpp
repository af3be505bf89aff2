#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/line_holding.hpp"

extern char** environ;

namespace quellbox::testing {
namespace {

// The longest that a single wait lasts before it gives up.
constexpr auto kGuardTime = std::chrono::seconds(30);

std::vector<std::string> child_environment(const std::filesystem::path& cwd,
                                           const ChildProcess::Environment& env) {
    // Later writes win: the inherited variables, then the fixed settings, then the caller's. An
    // entry without a value removes the variable, so NO_COLOR is absent unless the caller sets it.
    ChildProcess::Environment merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text = *entry;
        // The split is at the first equals sign, so a value may contain more of them.
        std::size_t equals = text.find('=');
        if (equals != std::string_view::npos)
            merged[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    merged["HOME"] = cwd.string();
    merged["XDG_CONFIG_HOME"] = std::nullopt;
    merged["NO_COLOR"] = std::nullopt;
    for (const auto& [name, value] : env) merged[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : merged) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

// The pointers lead into the given strings, which must stay alive and unchanged until execve. The
// closing null is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Marking the descriptor with -1 makes a second call do nothing, so drain and the destructor can
// both close the same one.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

namespace {

ChildProcess::Program quellbox_binary() {
    const char* binary = std::getenv("QUELLBOX_BINARY");
    if (!binary) throw std::runtime_error("QUELLBOX_BINARY is not set (CTest sets it)");
    return {binary};
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const Environment& env)
    : ChildProcess(quellbox_binary(), args, cwd, env) {}

ChildProcess::ChildProcess(const Program& program, const std::vector<std::string>& args,
                           const std::filesystem::path& cwd, const Environment& env) {
    const std::string binary_path = program.path.string();
    const char* binary = binary_path.c_str();
    // All strings and pointer lists are built before the fork. In a process with threads the child
    // may make only async-signal-safe calls, and allocating memory there could hang on a lock held
    // by another thread.
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = child_environment(cwd, env);
    std::vector<char*> argv_pointers = pointers(argv);
    std::vector<char*> envp_pointers = pointers(envp);

    int out_pipe[2];
    int err_pipe[2];
    int stop_pipe[2];
    // Close-on-exec keeps the pipe ends out of the new program, while the copies made by dup2 stay
    // open. The parent closes its own write ends too, since otherwise drain would never see the
    // end of the output.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(stop_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // A child that cannot change directory exits with 126, and one that cannot start the
        // program with 127. _exit skips the exit handlers and buffers copied from the parent.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(binary, argv_pointers.data(), envp_pointers.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    stop_read_ = stop_pipe[0];
    stop_write_ = stop_pipe[1];
    // Started last, since drain uses the descriptors set just above.
    reader_ = std::thread([this] { drain(); });
}

ChildProcess::~ChildProcess() {
    // This joins the reader, so the descriptors below are closed with no thread left polling them.
    finish(true);
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(stop_read_);
    close_fd(stop_write_);
}

void ChildProcess::drain() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // While the reader runs, only this thread closes the output descriptors, so none is
            // closed while poll is waiting on it. close_output merely asks for it through the
            // flag.
            if (close_out_ && out_fd_ >= 0) {
                close_fd(out_fd_);
                out_closed_ = true;
                changed_.notify_all();
            }
        }
        if (out_fd_ < 0 && err_fd_ < 0) break;
        pollfd fds[3];
        nfds_t count = 0;
        for (int fd : {out_fd_, err_fd_, stop_read_}) {
            if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
        }
        if (::poll(fds, count, -1) < 0) continue;
        bool stop = false;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == stop_read_) {
                char command = 0;
                // Only 's' ends the loop. Any other byte, such as the 'c' of close_output, just
                // wakes poll so that the flag is looked at again.
                if (::read(stop_read_, &command, 1) == 1 && command == 's') stop = true;
                continue;
            }
            const bool is_out = fds[i].fd == out_fd_;
            char buffer[8192];
            // A closed pipe also shows as an event, and the read then returns 0, which closes this
            // descriptor in the branch below.
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            std::lock_guard lock(mutex_);
            if (n > 0) {
                (is_out ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                close_fd(is_out ? out_fd_ : err_fd_);
                if (is_out) out_closed_ = true;
            }
            changed_.notify_all();
        }
        if (stop) break;
    }
    std::lock_guard lock(mutex_);
    // Set even when the loop was stopped early, so that those waiting for output do not sit out
    // the full guard time.
    out_closed_ = true;
    drained_ = true;
    changed_.notify_all();
}

template <class Predicate>
bool ChildProcess::wait_until(Predicate done) const {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, so it may read the result directly. The return is
    // false if it still fails when the guard time is up.
    return changed_.wait_for(lock, kGuardTime, [&] { return done(); });
}

bool ChildProcess::wait_for_output(std::string_view text) const {
    bool found = false;
    wait_until([&] {
        // The whole output so far is searched, so text printed before the call counts too. When
        // the output closes the wait ends early, and found tells the two cases apart.
        found = result_.out.find(text) != std::string::npos;
        return found || out_closed_;
    });
    return found;
}

std::optional<std::string> ChildProcess::wait_for_line(std::string_view text) const {
    std::optional<std::string> line;
    wait_until([&] {
        line = line_holding(result_.out, text);
        return line || out_closed_;
    });
    return line;
}

void ChildProcess::close_output() {
    {
        std::lock_guard lock(mutex_);
        // The flag must be set before the byte is written, or the reader could wake, find nothing
        // to do and go back to sleep.
        close_out_ = true;
    }
    const char command = 'c';
    [[maybe_unused]] ssize_t written = ::write(stop_write_, &command, 1);
    wait_until([&] { return out_closed_; });
}

std::string ChildProcess::out() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, because the reader may be appending at the same moment.
    return result_.out;
}

std::string ChildProcess::err() const {
    std::lock_guard lock(mutex_);
    return result_.err;
}

ProcessResult ChildProcess::wait() { return finish(false); }

ProcessResult ChildProcess::kill() { return finish(true); }

ProcessResult ChildProcess::finish(bool killed) {
    // Once the child is reaped pid_ is -1, so later calls skip this block and return the stored
    // result.
    if (pid_ > 0) {
        if (killed) ::kill(pid_, SIGKILL);
        // Waiting for the reader before waitpid means that the child's output is taken up while it
        // runs, so it cannot block on a full pipe. A child that outlasts the guard time is killed.
        if (!wait_until([&] { return drained_; })) {
            ::kill(pid_, SIGKILL);
            // Something else (a descendant) may still hold the pipes open: stop reading regardless.
            if (!wait_until([&] { return drained_; })) {
                const char command = 's';
                [[maybe_unused]] ssize_t written = ::write(stop_write_, &command, 1);
            }
        }
        // Joined without holding the mutex, which drain needs in order to finish.
        if (reader_.joinable()) reader_.join();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        std::lock_guard lock(mutex_);
        // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL is 9 and
        // gives 137.
        result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::lock_guard lock(mutex_);
    return result_;
}

ProcessResult run_quellbox(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const ChildProcess::Environment& env) {
    // The temporary is destroyed after wait has reaped the child, so its destructor has nothing
    // left to kill.
    return ChildProcess(args, cwd, env).wait();
}

}  // namespace quellbox::testing
