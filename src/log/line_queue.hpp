#pragma once
// LineQueue: the bounded hand-over between the threads that log and the one thread that writes the
// log file. Pushing never waits: when the queue is full the new line is dropped. Safe from any thread;
// meant for any number of producers and one consumer.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quellbox::log {

struct QueuedLine {
    std::chrono::system_clock::time_point time;  // when the event happened, which picks the day's file
    std::string text;
};

class LineQueue {
  public:
    explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the line was dropped: the queue is full or closed.
    bool push(QueuedLine line);
    // Blocks until lines are queued or the queue is closed, then takes every queued line. Empty only
    // once the queue is closed and drained.
    std::vector<QueuedLine> take_all();
    // Refuses further lines; what is queued can still be taken.
    void close();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<QueuedLine> lines_;
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace quellbox::log
