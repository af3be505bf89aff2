#pragma once
// RedisStore: the cache's entries in a Redis server, so that several processes on several machines
// share one cache. Every key starts with "quellbox:" and names a cache key in hex (the key already
// hashes the authorization value, so no credential reaches Redis):
//
//   quellbox:entry:<key>      an answer or an alias, as in the store on the workstation
//   quellbox:embedding:<key>  the embedding of a stored answer's latest user text
//   quellbox:shape:<shape>    a sorted set of the newest answers of a conversation shape
//
// All of them expire by Redis's own key expiry, `ttl` after they were stored. Redis's memory policy
// decides what goes when it is full (a hit refreshes a key's use in Redis by itself, so touch() has
// nothing to do); an answer larger than a tenth of `max_bytes` is not stored.
//
// The look-up by meaning costs three round trips: the shape's answers, their embeddings, the best
// answer. The record bodies are read for the best candidate only.
//
// While Redis cannot be reached, reads find nothing and writes fail, fast (see RedisLink).
// Thread-safety: every member from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "cache/cache_store.hpp"
#include "cache/redis_link.hpp"

namespace quellbox::cache {

struct RedisStoreSettings {
    RedisLinkSettings link;
    std::uint64_t max_bytes = 512ull << 20;
    std::chrono::seconds ttl{3600};
};

class RedisStore final : public CacheStore {
  public:
    explicit RedisStore(RedisStoreSettings settings);

    Found get(const CacheKey& key, std::int64_t now) const override;
    PutResult put(const CacheKey& key, const CachedAnswer& answer, std::span<const CacheKey> aliases,
                  std::int64_t now, const SemanticEntry* semantic = nullptr) override;
    std::optional<CacheKey> nearest(const CacheKey& shape, std::span<const float> embedding, double threshold,
                                    std::int64_t now) const override;
    void touch(const CacheKey&) override {}
    void remove(const CacheKey& key) override;
    // With Redis: the keys of its database and the memory it uses, as last read after a store.
    StoreUsage usage() const override;
    bool reads_wait() const override { return true; }

    // The name of the Redis key of a cache entry.
    static std::string entry_key(const CacheKey& key);

  private:
    std::optional<StoredRecord> read(const CacheKey& key, std::int64_t now) const;
    void refresh_usage();

    RedisStoreSettings settings_;
    mutable RedisLink link_;
    std::atomic<std::uint64_t> entries_{0};
    std::atomic<std::uint64_t> bytes_{0};
    // steady_clock ticks of the last read of the usage.
    std::atomic<std::int64_t> usage_read_at_{0};
};

}  // namespace quellbox::cache
