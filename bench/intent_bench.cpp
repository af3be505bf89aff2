// The keyword classifier on what users paste: short questions, and one question followed by a build
// log of growing size (1 KB to 1 MB, 100 KB being the usual paste). Reports time per request and bytes
// per second; the time per KB must stay flat as the log grows. A second family searches the same 100 KB
// for 8 to 512 phrases and must stay flat as the phrase list grows: one pass over the text, not one per
// phrase. A third builds the local model's classification prompt for a pasted log of 100 KB to 2 MB
// (the largest body a client may send): it must stay under a millisecond and flat as the paste grows,
// since only the head and tail that fit the model's context are copied.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "intent/classification_prompt.hpp"
#include "intent/fast_classifier.hpp"
#include "intent/phrase_matcher.hpp"

namespace {

using namespace quellbox;

types::ChatMessage user(std::string text) {
    types::ChatMessage message;
    message.role = types::MessageRole::user;
    message.content.value = std::move(text);
    return message;
}

// A compiler's output: progress lines, command lines, warnings. It holds "build" and "error", so the
// search never stops early and always reads to the end.
std::string build_log(std::size_t bytes) {
    std::string log = "Why does my build fail? Here is the log:\n";
    for (int i = 0; log.size() < bytes; ++i) {
        log += "[ " + std::to_string(i % 100) +
               "%] Building CXX object src/server/CMakeFiles/quellbox_server.dir/road_" + std::to_string(i) +
               ".cpp.o\n";
        log += "/usr/bin/c++ -I../src -O2 -g -DNDEBUG -Wall -Wextra -std=c++23 -MD -c ../src/server/road_" +
               std::to_string(i) + ".cpp\n";
        if (i % 7 == 0) {
            log +=
                "../src/server/road_" + std::to_string(i) +
                ".cpp:42:17: warning: unused variable \xE2\x80\x98status\xE2\x80\x99 [-Wunused-variable]\n";
        }
    }
    log.resize(bytes);
    return log;
}

void ShortMessages(benchmark::State& state) {
    const std::vector<std::vector<types::ChatMessage>> requests{
        {user("how many files are in src?")},
        {user("Why is it crashing when I open the settings page?")},
        {user("Who are you?")},
        {user("Explain how the request router picks a handler")},
        {user("Refactor this class into smaller pieces, please")},
        {user("Can you write a regex for ISO dates?")},
        {user("Bonjour, peux-tu m'aider \u00E0 comprendre ce code ?")},
        {user("thanks!")},
    };
    std::size_t bytes = 0;
    for (const auto& request : requests) bytes += std::get<std::string>(request.front().content.value).size();
    for (auto _ : state) {
        for (const auto& request : requests)
            benchmark::DoNotOptimize(intent::FastClassifier::classify_fast(request));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(requests.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(ShortMessages);

void PastedBuildLog(benchmark::State& state) {
    const std::vector<types::ChatMessage> request{user(build_log(static_cast<std::size_t>(state.range(0))))};
    for (auto _ : state) benchmark::DoNotOptimize(intent::FastClassifier::classify_fast(request));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(PastedBuildLog)->RangeMultiplier(10)->Range(1 << 10, 1 << 20);

// Phrases that never occur in the log, so that each search reads the whole text.
void PhraseCount(benchmark::State& state) {
    std::vector<std::string> storage;
    for (int i = 0; i < state.range(0); ++i) storage.push_back("zq" + std::to_string(i * 7919) + " phrase");
    const std::vector<std::string_view> phrases(storage.begin(), storage.end());
    const intent::PhraseMatcher matcher(phrases);
    const std::string text = build_log(100 << 10);
    for (auto _ : state) benchmark::DoNotOptimize(matcher.first_present(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(PhraseCount)->RangeMultiplier(4)->Range(8, 512);

// From the message as read to the user text of the classification call, with the default context.
void BoundedClassificationPrompt(benchmark::State& state) {
    const types::ChatMessage message = user(build_log(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(intent::classification_user_text(message.content, 8192));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BoundedClassificationPrompt)->Arg(100 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
