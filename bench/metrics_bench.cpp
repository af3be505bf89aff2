// The metrics: what recording one observation costs on a request's thread, alone and with every core
// recording at once, and how long /metrics takes to render with 1,000 models in the counters.

#include <benchmark/benchmark.h>

#include <string>

#include "server/app_state.hpp"
#include "server/metrics_text.hpp"

namespace {

using namespace quellbox::server;

// One request's worth of recording on the bypass road: the three clock readings taken for the metrics
// alone (the arrival, the answer's head, the whole answer), its latency and its upstream first byte.
void BM_RecordRequest(benchmark::State& state) {
    static Metrics metrics;
    std::int64_t i = 0;
    for (auto _ : state) {
        for (int reading = 0; reading < 3; ++reading)
            benchmark::DoNotOptimize(std::chrono::steady_clock::now());
        metrics.observe_road(TimedRoad::Bypass, std::chrono::microseconds(300 + (i & 1023)));
        metrics.observe_upstream_first_byte(std::chrono::microseconds(200 + (i & 511)));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordRequest)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_RenderMetrics(benchmark::State& state) {
    AppState app;
    app.stats->write([&](Stats& stats) {
        for (int i = 0; i < state.range(0); ++i) {
            const std::string model = "vendor/model-" + std::to_string(i) + "-instruct \"q4\"";
            stats.record_remote(model, 1000 + i, 200 + i);
            stats.record_stream(model);
        }
    });
    for (int i = 0; i < 10000; ++i)
        app.metrics->observe_road(TimedRoad::Stream, std::chrono::microseconds(i * 37));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = metrics_text(app);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RenderMetrics)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
