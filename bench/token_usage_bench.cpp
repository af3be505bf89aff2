// Reading the token usage of a relayed answer, done once for every answer the bypass road relays: a
// whole chat completion of the usual size (about 1.3 KB, usage last), and one streamed event that
// carries usage.

#include <benchmark/benchmark.h>

#include <string>

#include "server/token_usage.hpp"

namespace {

using namespace quellbox::server;

std::string whole_answer() {
    std::string content;
    for (int line = 0; line < 12; ++line) {
        content += R"(    if (auto status = read(reader, items.emplace_back()); !status) )"
                   R"(return \"failed\";\n)";
    }
    return R"({"id":"chatcmpl-9xQk2LmT7aVbN3cR","object":"chat.completion","created":1767225600,)"
           R"("model":"model-large-2026-01","choices":[{"index":0,"message":{"role":"assistant",)"
           R"("content":")" +
           content +
           R"(","refusal":null,"annotations":[]},"logprobs":null,"finish_reason":"stop"}],)"
           R"("usage":{"prompt_tokens":1187,"completion_tokens":342,"total_tokens":1529,)"
           R"("prompt_tokens_details":{"cached_tokens":1024,"audio_tokens":0},)"
           R"("completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0}},)"
           R"("service_tier":"default","system_fingerprint":"fp_7b3c9e1d"})";
}

void BM_WholeAnswer(benchmark::State& state) {
    const std::string answer = whole_answer();
    for (auto _ : state) benchmark::DoNotOptimize(read_token_usage(answer));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_WholeAnswer);

void BM_StreamEvent(benchmark::State& state) {
    const std::string event =
        R"({"id":"chatcmpl-9xQk2LmT7aVbN3cR","object":"chat.completion.chunk","created":1767225600,)"
        R"("model":"model-large-2026-01","choices":[],"usage":{"prompt_tokens":1187,)"
        R"("completion_tokens":342,"total_tokens":1529}})";
    for (auto _ : state) benchmark::DoNotOptimize(read_token_usage(event));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event.size()));
}
BENCHMARK(BM_StreamEvent);

}  // namespace

BENCHMARK_MAIN();
