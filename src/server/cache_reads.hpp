#pragma once
// CacheReads: the response cache's look-ups as the request roads await them. A store whose reads wait
// on the network (Redis) is read on two threads of its own, and the awaiting coroutine resumes on its
// loop once the read is done, so that no event loop waits on the network. At most kMaxWaiting such
// reads are under way or queued at once: beyond that a look-up finds nothing and the request goes
// upstream as a miss, rather than queueing behind a slow server. The store on the workstation is read
// in place, its reads being cheap.
//
// Thread-safety: every member from any loop. Destruction waits for the reads under way.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "cache/cache_key.hpp"
#include "cache/cached_answer.hpp"
#include "runtime/task.hpp"

namespace quellbox::cache {
class ResponseCache;
}
namespace quellbox::runtime {
class WorkerPool;
}

namespace quellbox::server {

class CacheReads {
  public:
    static constexpr unsigned kMaxWaiting = 64;

    explicit CacheReads(std::shared_ptr<cache::ResponseCache> cache);
    ~CacheReads();
    CacheReads(const CacheReads&) = delete;
    CacheReads& operator=(const CacheReads&) = delete;

    // ResponseCache::find and find_similar, off the loop when they wait on the network. The caller
    // keeps `embedding` alive until the await is over.
    runtime::Task<std::optional<cache::CachedAnswer>> find(cache::CacheKey key);
    runtime::Task<std::optional<cache::CachedAnswer>> find_similar(cache::CacheKey shape,
                                                                   std::span<const float> embedding,
                                                                   double threshold);

  private:
    runtime::Task<std::optional<cache::CachedAnswer>> read(
        std::function<std::optional<cache::CachedAnswer>()> look_up);

    std::shared_ptr<cache::ResponseCache> cache_;
    std::unique_ptr<runtime::WorkerPool> threads_;  // null when the store's reads are cheap
    std::atomic<unsigned> waiting_{0};
};

}  // namespace quellbox::server
