/*
 * Checks and updates both bounds under one mutex, and hands the consumer the whole backlog at
 * once, so it locks once per batch instead of once per line.
 */
#include "log/line_queue.hpp"

#include <iterator>

namespace quellbox::log {

bool LineQueue::push(QueuedLine line) {
    {
        std::lock_guard lock(mutex_);
        // bytes_ never passes its limit, so the subtraction cannot wrap. With 100 bytes allowed
        // and 90 queued, a line of 11 is dropped.
        if (closed_ || lines_.size() >= limits_.lines || line.text.size() > limits_.bytes - bytes_)
            return false;
        bytes_ += line.text.size();
        lines_.push_back(std::move(line));
    }
    ready_.notify_one();
    return true;
}

std::vector<QueuedLine> LineQueue::take_all() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
    std::vector<QueuedLine> taken(std::make_move_iterator(lines_.begin()),
                                  std::make_move_iterator(lines_.end()));
    lines_.clear();
    bytes_ = 0;
    return taken;
}

void LineQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

}  // namespace quellbox::log
