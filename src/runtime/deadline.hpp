#pragma once
// finish_within: runs a task against a timer. Whichever ends first wins; the loser is cancelled
// through per-operation cancellation (a pending outbound wait then ends with a failure) and awaited
// before finish_within returns, so nothing of the task outlives the call.
//
// The timer starts once the task is under way, so a clock that the task starts for itself with the
// same duration falls due first; and when the timer falls due it lets the loop turn once more, so what
// that earlier clock ended reaches the task first: the task's own time-out is looked at first.

#include <chrono>

#include "runtime/task.hpp"

namespace quellbox::runtime {

// True when the task finished before the deadline, false when the deadline passed first.
Task<bool> finish_within(Task<void> task, std::chrono::milliseconds deadline);

}  // namespace quellbox::runtime
