#include "cache/response_cache.hpp"

#include "cache/redis_store.hpp"
#include "cache/response_store.hpp"
#include "config/cache_backend.hpp"
#include "log/log.hpp"

namespace quellbox::cache {
namespace {

constexpr std::size_t kMaxQueuedWrites = 4096;
// Eviction needs the use order only roughly: a key used again within this time is not marked again,
// which spares a write per hit.
constexpr std::chrono::seconds kMarkUsedEvery{30};
constexpr std::size_t kMaxRememberedUses = 4096;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::shared_ptr<ResponseCache> ResponseCache::open(const config::CacheConfig& config) {
    static spdlog::logger& logger = log::get(log::kCache);
    // A null result means no cache: switched off, a backend that does not parse, or a local store
    // that does not open.
    if (!config.enabled) return nullptr;
    // Megabytes to bytes: 512 becomes 536870912, and the tenth passed on below is 53687091.
    const std::uint64_t max_bytes = config.max_size_mb << 20;
    const std::chrono::seconds ttl = std::chrono::minutes(config.ttl_minutes);
    auto backend = config::parse_cache_backend(config.backend);
    if (!backend) {
        logger.warn("Response cache disabled: {}", backend.error());
        return nullptr;
    }
    // The parsed backend is itself optional: an address selects Redis, none the local store.
    if (*backend) {
        logger.info("Response cache in Redis at {}", config::describe(**backend));
        auto store = std::make_unique<RedisStore>(
            RedisStoreSettings{.link = {.address = **backend}, .max_bytes = max_bytes, .ttl = ttl});
        return std::make_shared<ResponseCache>(std::move(store), max_bytes / 10);
    }
    const StoreSettings settings{.dir = config.cache_dir, .max_bytes = max_bytes, .ttl = ttl};
    auto opened = ResponseStore::open(settings);
    if (!opened) {
        logger.warn("Response cache disabled: {}", opened.error());
        return nullptr;
    }
    if (opened->moved_aside) {
        logger.warn("Response cache store was damaged; moved aside to {} and started afresh",
                    opened->moved_aside->string());
    }
    return std::make_shared<ResponseCache>(std::move(opened->store), settings.max_bytes / 10);
}

ResponseCache::ResponseCache(std::unique_ptr<CacheStore> store, std::uint64_t max_entry_bytes)
    : store_(std::move(store)), max_entry_bytes_(max_entry_bytes), writer_([this] { run_writer(); }) {}

ResponseCache::~ResponseCache() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the writer cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    wake_.notify_one();
    // Waits until the queued jobs are done; they use `this` and the store, which must outlive
    // them.
    writer_.join();
}

std::optional<CachedAnswer> ResponseCache::find(const CacheKey& key) {
    Found found = store_->get(key, unix_now());
    if (found.answer) {
        // Marks are counted per stored answer, so hits through different aliases share one
        // interval.
        if (!use_mark_due(found.stored_under)) return std::move(found.answer);
        // The result of enqueue() is ignored: with a full queue the mark is dropped and the hit is
        // still served.
        enqueue([this, key, stored_under = found.stored_under] {
            store_->touch(stored_under);
            // The alias is marked along with its answer, as the two are separate entries.
            if (stored_under != key) store_->touch(key);
        });
    } else if (found.expired) {
        enqueue([this, key, stored_under = found.stored_under] {
            store_->remove(stored_under);
            if (stored_under != key) store_->remove(key);
        });
    }
    return std::move(found.answer);
}

bool ResponseCache::use_mark_due(const CacheKey& key) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(uses_mutex_);
    // Emptying the map keeps it bounded; the cost is that some keys are marked again early.
    if (last_marked_.size() >= kMaxRememberedUses) last_marked_.clear();
    auto [entry, first] = last_marked_.try_emplace(key, now);
    if (!first && now - entry->second < kMarkUsedEvery) return false;
    // The time moves only when a mark is due, so steady hits cannot put it off: after a mark at 0
    // s, a hit at 29 s is skipped and one at 30 s marks again.
    entry->second = now;
    return true;
}

std::optional<CachedAnswer> ResponseCache::find_similar(const CacheKey& shape,
                                                        std::span<const float> embedding, double threshold) {
    const std::optional<CacheKey> nearest = store_->nearest(shape, embedding, threshold, unix_now());
    if (!nearest) return std::nullopt;
    return find(*nearest);
}

void ResponseCache::store(CacheKey key, std::shared_ptr<const CachedAnswer> answer,
                          std::vector<CacheKey> aliases, std::optional<SemanticEntry> semantic,
                          std::function<void()> done) {
    auto shared_done = std::make_shared<std::function<void()>>(std::move(done));
    const bool queued = enqueue([this, key, answer = std::move(answer), aliases = std::move(aliases),
                                 semantic = std::move(semantic), shared_done] {
        const std::function<void()>& done = *shared_done;
        static spdlog::logger& logger = log::get(log::kCache);
        switch (store_->put(key, *answer, aliases, unix_now(), semantic ? &*semantic : nullptr)) {
            case PutResult::Stored:
                stored_.fetch_add(1, std::memory_order_relaxed);
                break;
            case PutResult::TooLarge:
                logger.debug("Answer of {} bytes not cached: larger than a tenth of the cache",
                             answer->body.size());
                break;
            case PutResult::Failed:
                logger.debug("Answer of {} bytes not cached: the store refused it", answer->body.size());
                break;
        }
        if (done) done();
    });
    if (!queued && *shared_done) (*shared_done)();
}

StoreUsage ResponseCache::usage() const { return store_->usage(); }

bool ResponseCache::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (jobs_.size() >= kMaxQueuedWrites) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void ResponseCache::run_writer() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // An empty queue here means stopping_ is set. Testing the queue rather than the flag is
        // what drains the remaining jobs first.
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Jobs run without the lock, so callers can queue more during a slow write. One thread
        // taking from the front keeps changes in the order they were queued.
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace quellbox::cache
