#pragma once
// WorkerPool: a few threads for blocking, CPU-bound work (decoding and recognising images) that must
// not hold up an event loop. A coroutine hands a job over and resumes on its own executor once the job
// is done; the loop serves other connections meanwhile. Jobs run in the order given, as many at once
// as there are threads. Safe to use from any thread; destruction waits for the running jobs.

#include <functional>
#include <memory>

#include "runtime/task.hpp"

namespace quellbox::runtime {

class WorkerPool {
  public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job` on a pool thread. The job must not throw; what it computes it leaves where the caller
    // finds it after the await (the caller is suspended until then).
    Task<void> run(std::function<void()> job);

  private:
    struct Threads;
    std::unique_ptr<Threads> threads_;
};

}  // namespace quellbox::runtime
