#pragma once
// LineQueue: the bounded hand-over between the threads that log and the one thread that writes the
// log file, bounded both in lines and in bytes of text. Pushing never waits: a line that would pass
// either bound is dropped. Safe from any thread; meant for any number of producers and one consumer.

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

struct QueueLimits {
    std::size_t lines = 0;
    std::size_t bytes = 0;
};

class LineQueue {
  public:
    explicit LineQueue(QueueLimits limits) : limits_(limits) {}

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
    std::size_t bytes_ = 0;  // of the queued texts
    QueueLimits limits_;
    bool closed_ = false;
};

}  // namespace quellbox::log
