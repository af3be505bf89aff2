// The pipeline's in-memory stages on a request carrying a 200 KB pasted log (2,000 lines, cut to the
// first 20): context compression of the whole conversation, and tool pre-selection on it. Reports bytes
// of message text per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pipeline/context_compressor.hpp"
#include "pipeline/tool_preselector.hpp"

namespace {

using namespace quellbox;

std::vector<types::ChatMessage> pasted_log_conversation() {
    std::string log = "Why does the build fail? Here is the log:\r\n";
    for (int i = 0; log.size() < 200 * 1024; ++i) {
        log += "2026-12-16T05:00:00Z [INFO] step " + std::to_string(i) + ": compiling src/module_" +
               std::to_string(i % 97) + ".cpp with -O2 -g (cache miss)\r\n";
    }
    return {
        {.role = types::MessageRole::system, .content = {"You are a coding assistant."}},
        {.role = types::MessageRole::user, .content = {std::move(log)}},
    };
}

std::int64_t text_bytes(const std::vector<types::ChatMessage>& messages) {
    std::int64_t total = 0;
    for (const auto& message : messages)
        total += static_cast<std::int64_t>(message.content.text_content().size());
    return total;
}

void BM_CompressPastedLog(benchmark::State& state) {
    const auto messages = pasted_log_conversation();
    const pipeline::ContextCompressor compressor{config::TextCompressionConfig{}};
    for (auto _ : state) benchmark::DoNotOptimize(compressor.compress_messages(messages));
    state.SetBytesProcessed(state.iterations() * text_bytes(messages));
}
BENCHMARK(BM_CompressPastedLog);

void BM_ExtractCommandsPastedLog(benchmark::State& state) {
    const auto messages = pasted_log_conversation();
    for (auto _ : state) benchmark::DoNotOptimize(pipeline::ToolPreSelector::extract_commands(messages));
    state.SetBytesProcessed(state.iterations() * text_bytes(messages));
}
BENCHMARK(BM_ExtractCommandsPastedLog);

}  // namespace

BENCHMARK_MAIN();
