#pragma once
// ResponseCache: the response store as the request roads use it. Look-ups read the store on the
// caller's thread: with LMDB that is an event loop (its reads never wait for a writer); a store whose
// reads wait on the network (reads_wait()) is read from threads of the caller's choosing instead.
// Everything that writes (storing an answer, moving a used entry to the young end, removing an expired
// one) goes to one writer thread of its own, in order, so that an event loop never waits for the
// store's write lock or the network.
//
// Thread-safety: every member may be called from any thread. Destruction finishes the queued writes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache/cache_key.hpp"
#include "cache/cache_store.hpp"
#include "cache/cached_answer.hpp"
#include "config/config.hpp"

namespace quellbox::cache {

class ResponseCache {
  public:
    // The cache of the configuration's cache section, or null when it is switched off or its
    // directory cannot be used (one WARN line then). A damaged store is moved aside with a WARN line.
    // A Redis backend need not be reachable yet: until it is, look-ups miss.
    static std::shared_ptr<ResponseCache> open(const config::CacheConfig& config);

    ResponseCache(std::unique_ptr<CacheStore> store, std::uint64_t max_entry_bytes);
    ~ResponseCache();
    ResponseCache(const ResponseCache&) = delete;
    ResponseCache& operator=(const ResponseCache&) = delete;

    // The live answer under key (or behind its alias); a hit is marked used (an entry at most every 30 s),
    // an expired entry removed.
    std::optional<CachedAnswer> find(const CacheKey& key);
    // The live answer of the conversation of this shape whose latest user text is most similar to the
    // embedded one, when the cosine similarity reaches `threshold`; marked used like a hit.
    std::optional<CachedAnswer> find_similar(const CacheKey& shape, std::span<const float> embedding,
                                             double threshold);
    // Queues the answer for storing under key, with an alias to it under each of `aliases`; `done` runs
    // on the writer thread once the store has it (or has refused it), or at once when the queue is
    // full: writes that fall too far behind are dropped rather than held in memory.
    void store(CacheKey key, std::shared_ptr<const CachedAnswer> answer, std::vector<CacheKey> aliases,
               std::optional<SemanticEntry> semantic, std::function<void()> done);
    StoreUsage usage() const;
    // Answers stored since the cache opened (by this process).
    std::uint64_t stored() const { return stored_.load(std::memory_order_relaxed); }
    // The largest answer the store takes.
    std::uint64_t max_entry_bytes() const { return max_entry_bytes_; }
    // Whether find() and find_similar() may wait on the network: then keep them off the event loops.
    bool reads_wait() const { return store_->reads_wait(); }

  private:
    // False when the queue was full and the job dropped.
    bool enqueue(std::function<void()> job);
    void run_writer();
    // Whether a hit on this stored key should mark it used now, rather than having been marked lately.
    bool use_mark_due(const CacheKey& key);

    struct KeyHash {
        std::size_t operator()(const CacheKey& key) const {
            std::size_t hash;  // a SHA-256 is spread evenly already
            std::memcpy(&hash, key.data(), sizeof hash);
            return hash;
        }
    };

    std::unique_ptr<CacheStore> store_;
    std::uint64_t max_entry_bytes_;
    std::atomic<std::uint64_t> stored_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread writer_;
    std::mutex uses_mutex_;
    std::unordered_map<CacheKey, std::chrono::steady_clock::time_point, KeyHash> last_marked_;
};

}  // namespace quellbox::cache
