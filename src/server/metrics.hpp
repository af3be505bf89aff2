#pragma once
// Metrics: what /metrics and the dashboard show beyond the /stats counters: end-to-end latency per road,
// the upstream's time to first byte, the bytes compression removed (by mode and kind of text), the
// tokens and money kept off the upstream, what the image pipeline saved, the pipeline's local answers
// by source and its fallbacks by mode, the open streams and client connections, and the client
// connections refused.
//
// Recording takes no lock: every thread writes relaxed atomics in a shard of its own (one per event
// loop in practice), so recording threads never share a cache line; snapshot() adds the shards up.
// A snapshot taken while requests are recorded may see one observation's count without its sum, never
// a torn value. Safe to use from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "config/config.hpp"
#include "types/pipeline_records.hpp"

namespace quellbox::server {

// The roads whose latency is measured, as /metrics names them in its "road" label: the pipeline road
// splits into requests answered locally and requests forwarded to the upstream.
enum class TimedRoad : std::uint8_t { Bypass, LocalModel, PipelineLocal, PipelineForwarded, Stream };
inline constexpr std::size_t kTimedRoadCount = 5;
std::string_view road_name(TimedRoad road);

// Histogram bucket bounds, in microseconds: 1 ms to 120 s (the default upstream time-out). Observations
// above the last bound land in the +Inf bucket only.
inline constexpr std::array<std::uint64_t, 14> kLatencyBoundsMicros{
    1'000,   2'500,   5'000,     10'000,    25'000,    50'000,     100'000,
    250'000, 500'000, 1'000'000, 2'500'000, 5'000'000, 30'000'000, 120'000'000};

// What kept tokens off the upstream. Shortening records its savings once the shortened request was
// answered with success; local answers and cache hits are the places for the roads that answer
// without the upstream to record theirs.
enum class SavingSource : std::uint8_t { shortening, local_answers, cache_hits };
inline constexpr std::size_t kSavingSourceCount = 3;
std::string_view saving_source_name(SavingSource source);

inline constexpr std::size_t kCompressionModeCount = 2;
// Who wrote a local answer of the pipeline road: the local model, or the fixed completion.
enum class LocalAnswerSource : std::uint8_t { Model, Fixed };
inline constexpr std::size_t kLocalAnswerSourceCount = 2;
std::string_view source_name(LocalAnswerSource source);
// The fallbacks are counted by the local-fallback setting's modes (config::LocalFallback).
inline constexpr std::size_t kLocalFallbackCount = config::kLocalFallbackNames.size();

struct HistogramSnapshot {
    // counts[i]: observations not above kLatencyBoundsMicros[i] and above the bound before it; the
    // last entry counts those above every bound. Not cumulative.
    std::array<std::uint64_t, kLatencyBoundsMicros.size() + 1> counts{};
    std::uint64_t sum_micros = 0;

    std::uint64_t count() const;
};

struct MetricsSnapshot {
    std::array<HistogramSnapshot, kTimedRoadCount> road_latency;
    HistogramSnapshot upstream_first_byte;
    std::uint64_t compression_bytes_removed = 0;
    // [mode][kind]: bytes shortening removed from requests the upstream then answered with success.
    std::array<types::BytesByKind, kCompressionModeCount> shortening_removed_bytes{};
    std::array<std::uint64_t, kSavingSourceCount> saved_tokens{};
    std::array<double, kSavingSourceCount> saved_cost{};  // at the configured prices
    std::uint64_t image_bytes_before = 0;
    std::uint64_t image_bytes_after = 0;
    std::uint64_t image_tokens_saved = 0;
    std::array<std::uint64_t, kLocalAnswerSourceCount> local_answers{};
    std::array<std::uint64_t, kLocalFallbackCount> local_fallbacks{};
    std::uint64_t cache_hits = 0;
    std::uint64_t cache_misses = 0;
    std::uint64_t cache_tokens_saved = 0;  // prompt and completion tokens of the answers hits served
    std::int64_t open_streams = 0;
    std::int64_t open_connections = 0;
    std::uint64_t refused_connections = 0;
};

class Metrics {
  public:
    using Duration = std::chrono::steady_clock::duration;

    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // A request's time on a road, from its arrival to the last byte of its answer.
    void observe_road(TimedRoad road, Duration elapsed);
    // From sending a request to the upstream until the head of its answer arrived.
    void observe_upstream_first_byte(Duration elapsed);
    void add_compression_bytes_removed(std::uint64_t bytes);
    void add_shortening(config::TextCompressionMode mode, const types::BytesByKind& removed);
    // Estimated tokens kept off the upstream, and what they would have cost (0 without a price).
    void add_saving(SavingSource source, std::uint64_t tokens, double cost);
    // The image parts of a forwarded request: their bytes before and after the image pipeline, and the
    // provider tokens it saved.
    void add_image_savings(std::uint64_t bytes_before, std::uint64_t bytes_after, std::uint64_t tokens_saved);
    void count_local_answer(LocalAnswerSource source);
    // A request the local model could not answer, handled as the local-fallback setting says.
    void count_local_fallback(config::LocalFallback mode);
    // A cacheable request answered from the cache, with the tokens its stored answer reported.
    void add_cache_hit(std::uint64_t tokens_saved);
    // A cacheable request that went to the model server.
    void add_cache_miss();
    void stream_opened();
    void stream_closed();

    // Counted by the protocol layer as connections come and go.
    std::atomic<std::int64_t>& open_connections() { return open_connections_; }
    // Connections closed as they came because the most allowed were open.
    std::atomic<std::uint64_t>& refused_connections() { return refused_connections_; }

    MetricsSnapshot snapshot() const;

  private:
    struct Shard;
    Shard& shard();

    std::unique_ptr<Shard[]> shards_;
    std::atomic<std::int64_t> open_connections_{0};
    std::atomic<std::uint64_t> refused_connections_{0};
};

}  // namespace quellbox::server
