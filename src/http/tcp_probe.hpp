#pragma once
// A reachability check: can a plain TCP connection to "host:port" be opened within a deadline? The host
// is resolved by the system resolver and every address is tried in order; nothing is sent, and an opened
// connection is closed at once.
//
// The system resolver blocks and cannot be interrupted, so it runs on a thread of its own: a resolver
// that hangs holds up neither the caller's loop nor the deadline, and the probe reports TimedOut when
// the deadline passes. At most kMaxPendingResolutions resolutions are under way in the process; a probe
// that finds them all taken (the resolver hangs) does not add one and times out at its deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "http/task.hpp"

namespace quellbox::http {

struct TcpProbeOutcome {
    enum class Kind { Reachable, Unreachable, TimedOut };
    Kind kind;
    std::string message;  // for Unreachable: the resolver's or the operating system's message
};

struct ResolvedAddress {
    std::string ip;  // numeric, "127.0.0.1" or "::1"
    std::uint16_t port = 0;
};

// Resolves a host and port to addresses, or fails with the resolver's message. May block for as long
// as the resolver takes; called on a thread of its own, and must be safe to call from any thread.
using NameResolver =
    std::function<std::expected<std::vector<ResolvedAddress>, std::string>(const std::string& host,
                                                                             const std::string& port)>;

// The system resolver (getaddrinfo).
std::expected<std::vector<ResolvedAddress>, std::string> resolve_with_system(const std::string& host,
                                                                            const std::string& port);

inline constexpr std::size_t kMaxPendingResolutions = 8;

Task<TcpProbeOutcome> probe_tcp(std::string target, std::chrono::milliseconds deadline,
                                NameResolver resolve = resolve_with_system);

// Resolutions started by probes that have not returned yet, whether or not their probe still waits.
std::size_t pending_resolutions();

// Runs a task on the executor without anybody waiting for it.
void spawn_detached(Executor executor, Task<void> task);

}  // namespace quellbox::http
