#pragma once
// CacheStore: where the response cache keeps its entries, the store on the workstation (LMDB, see
// response_store.hpp) or a Redis server that several processes share (redis_store.hpp). Every entry
// expires `ttl` after it was stored, and no answer larger than a tenth of the store's size is kept.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cache/cache_key.hpp"
#include "cache/cached_answer.hpp"

namespace quellbox::cache {

struct StoreUsage {
    std::uint64_t entries = 0;  // answers and aliases
    std::uint64_t bytes = 0;    // keys and records
};

// A look-up's outcome: the answer (when there is a live one) and the key it is stored under, which
// differs from the key looked up when that was an alias. `expired` names a record that has outlived its
// ttl and can be removed.
struct Found {
    std::optional<CachedAnswer> answer;
    CacheKey stored_under{};
    bool expired = false;
};

enum class PutResult { Stored, TooLarge, Failed };

// Where a stored answer goes in the look-up by meaning: the shape of its conversation (the key of the
// request with its latest user text left out) and the embedding of that text.
struct SemanticEntry {
    CacheKey shape{};
    std::vector<float> embedding;
};

class CacheStore {
  public:
    virtual ~CacheStore() = default;

    // `now` in seconds since the Unix epoch. An alias is followed once.
    virtual Found get(const CacheKey& key, std::int64_t now) const = 0;
    // Stores the answer under key and an alias to it under each of `aliases`, replacing what was there;
    // with `semantic`, also adds it to its shape's answers.
    virtual PutResult put(const CacheKey& key, const CachedAnswer& answer, std::span<const CacheKey> aliases,
                          std::int64_t now, const SemanticEntry* semantic = nullptr) = 0;
    // The key of the live answer of this shape whose embedding is most similar to `embedding`, when
    // that similarity reaches `threshold`.
    virtual std::optional<CacheKey> nearest(const CacheKey& shape, std::span<const float> embedding,
                                            double threshold, std::int64_t now) const = 0;
    // Marks an entry as used just now, for the eviction order.
    virtual void touch(const CacheKey& key) = 0;
    virtual void remove(const CacheKey& key) = 0;
    // Never waits on the network.
    virtual StoreUsage usage() const = 0;
    // Whether get() and nearest() may wait on the network, and so must stay off the event loops.
    virtual bool reads_wait() const = 0;
};

}  // namespace quellbox::cache
