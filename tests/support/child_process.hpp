#pragma once
// ChildProcess: the quellbox binary (QUELLBOX_BINARY) run as a real process in a working directory of
// the test's choosing, with its standard output and error captured. The environment is the test's own
// with HOME pointed at the working directory, XDG_CONFIG_HOME and NO_COLOR removed, and the given
// overrides applied, so that no file of the machine's user is found.
//
// A reader thread drains both pipes as the process writes, so a chatty process never blocks on a full
// pipe, and waits are woken by what arrives instead of polling. Every wait gives up after a guard time
// of 30 seconds, so that a hanging binary fails the test instead of blocking it. A process still
// running when the object goes away is killed. All members may be called from any thread.

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quellbox::testing {

struct ProcessResult {
    int status = -1;  // the exit status, or 128 + the signal that ended the process; -1 if it did not end
    std::string out;
    std::string err;
};

class ChildProcess {
  public:
    using Environment = std::map<std::string, std::optional<std::string>>;  // nullopt removes a variable

    // Another program than quellbox, such as a server the test needs.
    struct Program {
        std::filesystem::path path;
    };

    ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 const Environment& env = {});
    ChildProcess(const Program& program, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd, const Environment& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Until standard output holds `text`; false when the process closed its output first or the guard
    // time ran out.
    bool wait_for_output(std::string_view text) const;
    // Until standard output holds a whole line that contains `text`; that line without its line feed,
    // or nullopt as above.
    std::optional<std::string> wait_for_line(std::string_view text) const;
    // Closes the reading end of standard output: from then on the process writes into a pipe nobody
    // reads, as when the program it was piped into has ended. Standard error is still captured.
    void close_output();
    // Reads everything until the process ends (killed when the guard time runs out first).
    ProcessResult wait();
    // Ends the process with SIGKILL and collects it.
    ProcessResult kill();

    // What the process wrote so far.
    std::string out() const;
    std::string err() const;

  private:
    // Runs on reader_: appends what arrives on the pipes until both are closed or stop_ is written.
    void drain();
    // Waits, at most the guard time, until `done` holds (called under the lock); false on time-out.
    template <class Predicate>
    bool wait_until(Predicate done) const;
    ProcessResult finish(bool killed);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int stop_read_ = -1;
    int stop_write_ = -1;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    ProcessResult result_;
    bool out_closed_ = false;
    bool drained_ = false;
    bool close_out_ = false;
    std::thread reader_;
};

// Runs the binary to its end.
ProcessResult run_quellbox(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const ChildProcess::Environment& env = {});

}  // namespace quellbox::testing
