#pragma once
// Metrics: what /metrics and the dashboard show beyond the /stats counters: end-to-end latency per road,
// the upstream's time to first byte, the bytes compression removed, what the image pipeline saved, and
// the open streams and client connections.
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

namespace quellbox::server {

// The roads whose latency is measured, as /metrics names them in its "road" label: the pipeline road
// splits into requests answered locally and requests forwarded to the upstream.
enum class TimedRoad : std::uint8_t { Bypass, LocalModel, PipelineLocal, PipelineForwarded, Stream };
inline constexpr std::size_t kTimedRoadCount = 5;
std::string_view road_name(TimedRoad road);

// Histogram bucket bounds, in microseconds: 1 ms to 120 s (the default upstream time-out). Observations
// above the last bound land in the +Inf bucket only.
inline constexpr std::array<std::uint64_t, 14> kLatencyBoundsMicros{
    1'000, 2'500, 5'000, 10'000, 25'000, 50'000, 100'000, 250'000, 500'000, 1'000'000, 2'500'000,
    5'000'000, 30'000'000, 120'000'000};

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
    std::uint64_t image_bytes_before = 0;
    std::uint64_t image_bytes_after = 0;
    std::uint64_t image_tokens_saved = 0;
    std::int64_t open_streams = 0;
    std::int64_t open_connections = 0;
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
    // The image parts of a forwarded request: their bytes before and after the image pipeline, and the
    // provider tokens it saved.
    void add_image_savings(std::uint64_t bytes_before, std::uint64_t bytes_after, std::uint64_t tokens_saved);
    void stream_opened();
    void stream_closed();

    // Counted by the protocol layer as connections come and go.
    std::atomic<std::int64_t>& open_connections() { return open_connections_; }

    MetricsSnapshot snapshot() const;

private:
    struct Shard;
    Shard& shard();

    std::unique_ptr<Shard[]> shards_;
    std::atomic<std::int64_t> open_connections_{0};
};

}  // namespace quellbox::server
