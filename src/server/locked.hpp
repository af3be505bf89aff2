#pragma once
// Locked<T>: a value behind a reader-writer lock. Writers hold the exclusive lock only for the moment
// of an update and never across a network call; readers that need one consistent picture hold the
// shared lock while they read everything.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quellbox::server {

template <class T>
class Locked {
  public:
    // Calls f with the value under the exclusive lock; returns what f returns.
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    // Calls f with the value under the shared lock; returns what f returns.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }

  private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

}  // namespace quellbox::server
