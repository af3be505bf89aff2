#include "server/cache_reads.hpp"

#include "cache/response_cache.hpp"
#include "log/log.hpp"
#include "runtime/worker_pool.hpp"

namespace quellbox::server {
namespace {

// Enough for a look-up that waits on a round trip while the other one parses a large answer.
constexpr unsigned kReadThreads = 2;

}  // namespace

CacheReads::CacheReads(std::shared_ptr<cache::ResponseCache> cache)
    : cache_(std::move(cache)),
      threads_(cache_->reads_wait() ? std::make_unique<runtime::WorkerPool>(kReadThreads) : nullptr) {}

CacheReads::~CacheReads() = default;

runtime::Task<std::optional<cache::CachedAnswer>> CacheReads::find(cache::CacheKey key) {
    std::function<std::optional<cache::CachedAnswer>()> look_up = [this, key] { return cache_->find(key); };
    co_return co_await read(std::move(look_up));
}

runtime::Task<std::optional<cache::CachedAnswer>> CacheReads::find_similar(cache::CacheKey shape,
                                                                           std::span<const float> embedding,
                                                                           double threshold) {
    std::function<std::optional<cache::CachedAnswer>()> look_up = [this, shape, embedding, threshold] {
        return cache_->find_similar(shape, embedding, threshold);
    };
    co_return co_await read(std::move(look_up));
}

runtime::Task<std::optional<cache::CachedAnswer>> CacheReads::read(
    std::function<std::optional<cache::CachedAnswer>()> look_up) {
    if (!threads_) co_return look_up();
    static spdlog::logger& logger = log::get(log::kCache);
    if (waiting_.fetch_add(1, std::memory_order_relaxed) >= kMaxWaiting) {
        waiting_.fetch_sub(1, std::memory_order_relaxed);
        logger.debug("Cache look-up skipped: {} look-ups are waiting already", kMaxWaiting);
        co_return std::nullopt;
    }
    std::optional<cache::CachedAnswer> found;
    co_await threads_->run([&] { found = look_up(); });
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    co_return found;
}

}  // namespace quellbox::server
