#pragma once
// finish_within: runs a task against a timer. Whichever ends first wins; the loser is cancelled
// through per-operation cancellation (a pending outbound wait then ends with a failure) and awaited
// before finish_within returns, so nothing of the task outlives the call.

#include <chrono>

#include "http/task.hpp"

namespace quellbox::http {

// True when the task finished before the deadline, false when the deadline passed first.
Task<bool> finish_within(Task<void> task, std::chrono::milliseconds deadline);

}  // namespace quellbox::http
