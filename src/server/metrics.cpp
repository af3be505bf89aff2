#include "server/metrics.hpp"

#include <algorithm>

namespace quellbox::server {
namespace {

// More shards than the runtime has loops, so that each loop thread writes a shard of its own; threads
// beyond that share shards, which stays correct since every write is an atomic addition.
constexpr std::size_t kShards = 16;

// Relaxed order is enough because each addition is atomic and no other data is published through
// these counters. The price is that a snapshot taken during updates may show one counter of a
// related pair already raised and the other not yet.
constexpr auto kRelaxed = std::memory_order_relaxed;

// A thread draws a number on its first call and keeps that shard for life. Numbers are dealt in
// turn, so the seventeenth thread gets 16 % 16 = 0 and shares with the first.
std::size_t this_thread_shard() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, kRelaxed) % kShards;
    return index;
}

std::uint64_t to_micros(Metrics::Duration elapsed) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    // A negative duration counts as 0; cast to unsigned it would become a huge value and spoil the
    // sum. Fractions are cut off: 1999 ns is 1 microsecond.
    return micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
}

struct Histogram {
    std::array<std::atomic<std::uint64_t>, kLatencyBoundsMicros.size() + 1> counts{};
    std::atomic<std::uint64_t> sum_micros{0};

    void observe(Metrics::Duration elapsed) {
        const std::uint64_t micros = to_micros(elapsed);
        const auto bucket =
            std::lower_bound(kLatencyBoundsMicros.begin(), kLatencyBoundsMicros.end(), micros) -
            kLatencyBoundsMicros.begin();
        counts[static_cast<std::size_t>(bucket)].fetch_add(1, kRelaxed);
        sum_micros.fetch_add(micros, kRelaxed);
    }

    // Adds to `total` and does not overwrite it, so snapshot() can pass the same total for each
    // shard in turn.
    void add_to(HistogramSnapshot& total) const {
        for (std::size_t i = 0; i < counts.size(); ++i) total.counts[i] += counts[i].load(kRelaxed);
        total.sum_micros += sum_micros.load(kRelaxed);
    }
};

}  // namespace

// Aligned to a cache line so that two threads never write the same one.
struct alignas(64) Metrics::Shard {
    std::array<Histogram, kTimedRoadCount> road_latency;
    Histogram upstream_first_byte;
    std::atomic<std::uint64_t> compression_bytes_removed{0};
    // Indexed by compression mode first, then by shortened kind; add_shortening and snapshot()
    // rely on that order.
    std::array<std::array<std::atomic<std::uint64_t>, types::kShortenedKindCount>, kCompressionModeCount>
        shortening_removed_bytes{};
    std::array<std::atomic<std::uint64_t>, kSavingSourceCount> saved_tokens{};
    std::array<std::atomic<double>, kSavingSourceCount> saved_cost{};
    std::atomic<std::uint64_t> image_bytes_before{0};
    std::atomic<std::uint64_t> image_bytes_after{0};
    std::atomic<std::uint64_t> image_tokens_saved{0};
    std::array<std::atomic<std::uint64_t>, kLocalAnswerSourceCount> local_answers{};
    std::array<std::atomic<std::uint64_t>, kLocalFallbackCount> local_fallbacks{};
    std::atomic<std::uint64_t> cache_hits{0};
    std::atomic<std::uint64_t> cache_misses{0};
    std::atomic<std::uint64_t> cache_tokens_saved{0};
    // Opened and closed on different shards when a stream moves between threads; only the sum counts.
    std::atomic<std::int64_t> open_streams{0};
};

std::string_view road_name(TimedRoad road) {
    switch (road) {
        case TimedRoad::Bypass:
            return "bypass";
        case TimedRoad::LocalModel:
            return "local_model";
        case TimedRoad::PipelineLocal:
            return "pipeline_local";
        case TimedRoad::PipelineForwarded:
            return "pipeline_forwarded";
        case TimedRoad::Stream:
            return "stream";
    }
    return "unknown";
}

std::string_view saving_source_name(SavingSource source) {
    switch (source) {
        case SavingSource::shortening:
            return "shortening";
        case SavingSource::local_answers:
            return "local_answers";
        case SavingSource::cache_hits:
            return "cache_hits";
    }
    return "unknown";
}

std::string_view source_name(LocalAnswerSource source) {
    switch (source) {
        case LocalAnswerSource::Model:
            return "model";
        case LocalAnswerSource::Fixed:
            return "fixed";
    }
    return "unknown";
}

// Derived from the buckets with no counter of its own, so the count cannot disagree with them.
std::uint64_t HistogramSnapshot::count() const {
    std::uint64_t total = 0;
    for (std::uint64_t n : counts) total += n;
    return total;
}

Metrics::Metrics() : shards_(std::make_unique<Shard[]>(kShards)) {}

// Defined here because Shard is complete only in this file, and the unique_ptr needs the complete
// type to delete the array.
Metrics::~Metrics() = default;

Metrics::Shard& Metrics::shard() { return shards_[this_thread_shard()]; }

void Metrics::observe_road(TimedRoad road, Duration elapsed) {
    // The enumerator's value is the array index, so the values must stay within 0 and
    // kTimedRoadCount - 1. The other enum-indexed counters follow the same rule.
    shard().road_latency[static_cast<std::size_t>(road)].observe(elapsed);
}

void Metrics::observe_upstream_first_byte(Duration elapsed) { shard().upstream_first_byte.observe(elapsed); }

void Metrics::add_compression_bytes_removed(std::uint64_t bytes) {
    shard().compression_bytes_removed.fetch_add(bytes, kRelaxed);
}

void Metrics::add_shortening(config::TextCompressionMode mode, const types::BytesByKind& removed) {
    auto& counters = shard().shortening_removed_bytes[static_cast<std::size_t>(mode)];
    for (std::size_t kind = 0; kind < removed.size(); ++kind) {
        // Kinds with nothing removed are skipped, which spares an atomic write that would change
        // nothing.
        if (removed[kind] > 0) counters[kind].fetch_add(removed[kind], kRelaxed);
    }
}

void Metrics::add_saving(SavingSource source, std::uint64_t tokens, double cost) {
    Shard& own = shard();
    own.saved_tokens[static_cast<std::size_t>(source)].fetch_add(tokens, kRelaxed);
    // Tokens are added in any case, the cost only when positive. A zero, negative or NaN cost
    // fails the comparison, so it cannot lower or spoil the sum.
    if (cost > 0) own.saved_cost[static_cast<std::size_t>(source)].fetch_add(cost, kRelaxed);
}

void Metrics::add_image_savings(std::uint64_t bytes_before, std::uint64_t bytes_after,
                                std::uint64_t tokens_saved) {
    Shard& mine = shard();
    mine.image_bytes_before.fetch_add(bytes_before, kRelaxed);
    mine.image_bytes_after.fetch_add(bytes_after, kRelaxed);
    mine.image_tokens_saved.fetch_add(tokens_saved, kRelaxed);
}

void Metrics::count_local_answer(LocalAnswerSource source) {
    shard().local_answers[static_cast<std::size_t>(source)].fetch_add(1, kRelaxed);
}

void Metrics::count_local_fallback(config::LocalFallback mode) {
    shard().local_fallbacks[static_cast<std::size_t>(mode)].fetch_add(1, kRelaxed);
}
// One call stands for one hit, whatever the number of tokens; a hit that saved 0 tokens still
// counts.
void Metrics::add_cache_hit(std::uint64_t tokens_saved) {
    Shard& mine = shard();
    mine.cache_hits.fetch_add(1, kRelaxed);
    mine.cache_tokens_saved.fetch_add(tokens_saved, kRelaxed);
}

void Metrics::add_cache_miss() { shard().cache_misses.fetch_add(1, kRelaxed); }

// Must be matched by exactly one stream_closed(), on whichever thread; a missed one leaves the
// reported number too high from then on.
void Metrics::stream_opened() { shard().open_streams.fetch_add(1, kRelaxed); }

void Metrics::stream_closed() { shard().open_streams.fetch_sub(1, kRelaxed); }

MetricsSnapshot Metrics::snapshot() const {
    MetricsSnapshot total;
    for (std::size_t s = 0; s < kShards; ++s) {
        const Shard& shard = shards_[s];
        for (std::size_t road = 0; road < kTimedRoadCount; ++road) {
            shard.road_latency[road].add_to(total.road_latency[road]);
        }
        shard.upstream_first_byte.add_to(total.upstream_first_byte);
        total.compression_bytes_removed += shard.compression_bytes_removed.load(kRelaxed);
        for (std::size_t mode = 0; mode < kCompressionModeCount; ++mode) {
            for (std::size_t kind = 0; kind < types::kShortenedKindCount; ++kind)
                total.shortening_removed_bytes[mode][kind] +=
                    shard.shortening_removed_bytes[mode][kind].load(kRelaxed);
        }
        for (std::size_t source = 0; source < kSavingSourceCount; ++source) {
            total.saved_tokens[source] += shard.saved_tokens[source].load(kRelaxed);
            total.saved_cost[source] += shard.saved_cost[source].load(kRelaxed);
        }
        total.image_bytes_before += shard.image_bytes_before.load(kRelaxed);
        total.image_bytes_after += shard.image_bytes_after.load(kRelaxed);
        total.image_tokens_saved += shard.image_tokens_saved.load(kRelaxed);
        for (std::size_t i = 0; i < kLocalAnswerSourceCount; ++i) {
            total.local_answers[i] += shard.local_answers[i].load(kRelaxed);
        }
        for (std::size_t i = 0; i < kLocalFallbackCount; ++i) {
            total.local_fallbacks[i] += shard.local_fallbacks[i].load(kRelaxed);
        }
        total.cache_hits += shard.cache_hits.load(kRelaxed);
        total.cache_misses += shard.cache_misses.load(kRelaxed);
        total.cache_tokens_saved += shard.cache_tokens_saved.load(kRelaxed);
        total.open_streams += shard.open_streams.load(kRelaxed);
    }
    total.open_connections = open_connections_.load(kRelaxed);
    total.refused_connections = refused_connections_.load(kRelaxed);
    return total;
}

}  // namespace quellbox::server
