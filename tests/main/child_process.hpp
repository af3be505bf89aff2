#pragma once
// ChildProcess: the quellbox binary (QUELLBOX_BINARY) run as a real process in a working directory of
// the test's choosing, with its standard output and error captured. The environment is the test's own
// with HOME pointed at the working directory, XDG_CONFIG_HOME and NO_COLOR removed, and the given
// overrides applied, so that no file of the machine's user is found. Every wait gives up after a guard
// time of 30 seconds, so that a hanging binary fails the test instead of blocking it. One object
// belongs to one thread; a process still running when the object goes away is killed.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

    ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 const Environment& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads until standard output holds `text`; false when the process ended first.
    bool wait_for_output(std::string_view text);
    // Reads everything until the process ends.
    ProcessResult wait();
    // Ends the process with SIGKILL and collects it.
    ProcessResult kill();

    const std::string& out() const { return result_.out; }

  private:
    // Reads what is available within the guard time; false once both streams are closed or time is up.
    bool read_some();
    void reap();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    ProcessResult result_;
};

// Runs the binary to its end.
ProcessResult run_quellbox(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const ChildProcess::Environment& env = {});

}  // namespace quellbox::testing
