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

#include "cache/cache_store.hpp"

namespace quellbox::cache {

struct StoreSettings {
    std::filesystem::path dir;
    std::uint64_t max_bytes = 512ull << 20;
    std::chrono::seconds ttl{3600};
};

class ResponseStore final : public CacheStore {
  public:
    struct Opened;
    // Opens the store in settings.dir, creating the directory and the store when missing. A store file
    // that LMDB refuses as damaged is moved aside and a fresh one created; Opened names where it went.
    // An error when the directory cannot be created or written.
    static std::expected<Opened, std::string> open(StoreSettings settings);

    ~ResponseStore();
    ResponseStore(const ResponseStore&) = delete;
    ResponseStore& operator=(const ResponseStore&) = delete;

    Found get(const CacheKey& key, std::int64_t now) const override;
    PutResult put(const CacheKey& key, const CachedAnswer& answer, std::span<const CacheKey> aliases,
                  std::int64_t now, const SemanticEntry* semantic = nullptr) override;
    std::optional<CacheKey> nearest(const CacheKey& shape, std::span<const float> embedding, double threshold,
                                    std::int64_t now) const override;
    void touch(const CacheKey& key) override;
    void remove(const CacheKey& key) override;
    StoreUsage usage() const override;
    // Reads of the memory map are cheap enough for the event loops.
    bool reads_wait() const override { return false; }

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
