#pragma once
// A reachability check: can a plain TCP connection to "host:port" be opened within a deadline? The host
// is resolved by the system resolver and every address is tried in order; nothing is sent, and an opened
// connection is closed at once.
//
// Names are looked up through a NameResolver, off the loop: a resolver that hangs holds up neither the
// caller's loop nor the deadline, and probes of a name that hangs share one lookup, so however many of
// them wait, they hold one thread and a bounded amount of memory.

#include <chrono>
#include <memory>
#include <string>

#include "runtime/task.hpp"

namespace quellbox::http {

class NameResolver;

struct TcpProbeOutcome {
    enum class Kind { Reachable, Unreachable, TimedOut };
    Kind kind;
    std::string message;  // for Unreachable: the resolver's or the operating system's message
};

// Without a resolver, the process's one resolver for probes, over the system's lookup.
runtime::Task<TcpProbeOutcome> probe_tcp(std::string target, std::chrono::milliseconds deadline,
                                         std::shared_ptr<NameResolver> resolver = nullptr);

}  // namespace quellbox::http
