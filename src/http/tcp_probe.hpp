#pragma once
// A reachability check: can a plain TCP connection to "host:port" be opened within a deadline? The host
// is resolved by the system resolver and every address is tried in order; nothing is sent, and an opened
// connection is closed at once.

#include <chrono>
#include <string>

#include "http/task.hpp"

namespace quellbox::http {

struct TcpProbeOutcome {
    enum class Kind { Reachable, Unreachable, TimedOut };
    Kind kind;
    std::string message;  // for Unreachable: the resolver's or the operating system's message
};

Task<TcpProbeOutcome> probe_tcp(std::string target, std::chrono::milliseconds deadline);

// Runs a task on the executor without anybody waiting for it.
void spawn_detached(Executor executor, Task<void> task);

}  // namespace quellbox::http
