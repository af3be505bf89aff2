#pragma once
// CrossLoopEvent: a one-shot event that coroutines on any event loop can await and any thread can set.
// Each waiter is woken on its own loop. A waiter whose coroutine is cancelled (its client went away)
// stops waiting at once.
//
// Thread-safety: wait() and set() from any thread; set() more than once is harmless.

#include <memory>

#include "runtime/task.hpp"

namespace quellbox::runtime {

class CrossLoopEvent {
  public:
    CrossLoopEvent();
    ~CrossLoopEvent();
    CrossLoopEvent(const CrossLoopEvent&) = delete;
    CrossLoopEvent& operator=(const CrossLoopEvent&) = delete;

    // Returns once the event is set, at once when it is already; false when cancelled first.
    Task<bool> wait();
    void set();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quellbox::runtime
