#pragma once
// ResponseStore: the cache's store on the workstation, an LMDB environment in the cache directory.
// LMDB because look-ups are reads of a memory map that never wait for a writer (cheap enough for the
// event loops), the store survives restarts, and its own lock file keeps several processes sharing one
// directory correct.
//
// Entries expire `ttl` after they were stored. The store holds at most `max_bytes` of keys and
// records: storing evicts the least recently used entries first, and an answer larger than a tenth of
// `max_bytes` is not stored at all. The use order and the totals live in the store itself, so that all
// processes sharing it keep one order and one total.
//
// Thread-safety: get() and usage() from any number of threads at once. Writes (put, touch, remove)
// take LMDB's one writer lock, shared with other processes, and may wait for it: keep them off the
// event loops.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cache/cache_key.hpp"
#include "cache/cached_answer.hpp"

namespace quellbox::cache {

struct StoreSettings {
    std::filesystem::path dir;
    std::uint64_t max_bytes = 512ull << 20;
    std::chrono::seconds ttl{3600};
};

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

class ResponseStore {
public:
    struct Opened;
    // Opens the store in settings.dir, creating the directory and the store when missing. A store file
    // that LMDB refuses as damaged is moved aside and a fresh one created; Opened names where it went.
    // An error when the directory cannot be created or written.
    static std::expected<Opened, std::string> open(StoreSettings settings);

    ~ResponseStore();
    ResponseStore(const ResponseStore&) = delete;
    ResponseStore& operator=(const ResponseStore&) = delete;

    // `now` in seconds since the Unix epoch. An alias is followed once.
    Found get(const CacheKey& key, std::int64_t now) const;
    // Stores the answer under key and an alias to it under each of `aliases`, replacing what was there;
    // with `semantic`, also adds it to its shape's answers.
    PutResult put(const CacheKey& key, const CachedAnswer& answer, std::span<const CacheKey> aliases,
                  std::int64_t now, const SemanticEntry* semantic = nullptr);
    // The key of the live answer of this shape whose embedding is most similar to `embedding`, when
    // that similarity reaches `threshold`.
    std::optional<CacheKey> nearest(const CacheKey& shape, std::span<const float> embedding, double threshold,
                                    std::int64_t now) const;
    // Marks an entry as used just now, for the eviction order.
    void touch(const CacheKey& key);
    void remove(const CacheKey& key);
    StoreUsage usage() const;

private:
    struct Environment;
    explicit ResponseStore(std::unique_ptr<Environment> environment);
    std::unique_ptr<Environment> environment_;
};

struct ResponseStore::Opened {
    std::unique_ptr<ResponseStore> store;
    std::optional<std::filesystem::path> moved_aside;
};

}  // namespace quellbox::cache
