// Reading and writing chat-completion requests: a typical request with a tool schema (about 4 KB), the
// same with ten more members of the kind newer clients send (kept as received, never interpreted), and a
// request carrying 2 MiB of pasted source text. Reports bytes of JSON per second for each direction.

#include <benchmark/benchmark.h>

#include <string>

#include "types/chat_json.hpp"

namespace {

using namespace quellbox::types;

// Gives a line of C++ already escaped for the inside of a JSON string: the doubled backslashes
// leave \n, \t and \" as two characters each. Callers can therefore splice it in as it is, and a
// reader has to undo the escapes and pass the accented letter through.
std::string escaped_source_line(int n) {
    return "    if (value_" + std::to_string(n) +
           " != nullptr) {\\n        log(\\\"caf\u00e9 \\\", value);\\t// check\\n    }\\n";
}

// Assembles the JSON by hand from raw literals, in which \n stays a backslash and a letter, as
// JSON needs inside a string. The pieces only parse when joined in this order, since strings and
// arrays opened in one are closed in a later one.
std::string typical_request() {
    std::string body =
        R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are a coding assistant. )";
    for (int i = 0; i < 6; ++i) {
        body += "Follow the repository conventions, keep answers short and explain your changes. ";
    }
    body += R"("},{"role":"user","content":"Why does this fail?\n```cpp\n)";
    for (int i = 0; i < 20; ++i) {
        body += escaped_source_line(i);
    }
    // Closes the code fence and the user message, then adds a tool call and its answer, tied
    // together by the same id. The arguments are themselves JSON inside a string, hence the
    // escaped quotes.
    body +=
        R"(```"},{"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function","function":)"
        R"({"name":"read_file","arguments":"{\"path\":\"src/main.cpp\"}"}}]},{"role":"tool","tool_call_id":"call_1",)"
        R"("content":"int main() { return run(); }"}],"temperature":0.2,"max_tokens":1024,"stream":false,"tools":[)";
    // Each tool ends with a comma, the last one too.
    for (const char* name : {"read_file", "write_file", "run_shell"}) {
        body +=
            R"({"type":"function","function":{"name":")" + std::string(name) +
            R"(","description":"Reads, writes or runs something in the workspace on behalf of the user.","parameters":)"
            R"({"type":"object","properties":{"path":{"type":"string","description":"Path relative to the workspace root"},)"
            R"("content":{"type":"string","description":"Full new content of the file"},"mode":{"type":"string",)"
            R"("enum":["overwrite","append","create"]},"timeout":{"type":"integer","minimum":1,"maximum":600}},)"
            R"("required":["path"],"additionalProperties":false}}},)";
    }
    // Turns the comma after the last tool into the bracket that closes the array. This relies on
    // at least one tool having been added; with none it would overwrite the opening bracket.
    body.back() = ']';
    body += R"(,"tool_choice":"auto","user":"dev-42"})";
    return body;
}

// The typical request with ten members the records do not list, as newer clients add them.
std::string typical_request_with_unknown_members() {
    std::string body = typical_request();
    // Takes off the brace that closes the request, so the new members land inside the same object;
    // the last brace of the added text closes it again. It relies on typical_request ending in
    // that brace with nothing after it.
    body.pop_back();
    body +=
        R"(,"seed":42,"n":1,"max_completion_tokens":2048,"parallel_tool_calls":false,"reasoning_effort":"medium",)"
        R"("logprobs":false,"store":false,"service_tier":"auto","metadata":{"session":"s-17","task":"review"},)"
        R"("response_format":{"type":"json_schema","json_schema":{"name":"answer","strict":true,"schema":{"type":"object",)"
        R"("properties":{"summary":{"type":"string"},"files":{"type":"array","items":{"type":"string"}}},)"
        R"("required":["summary","files"],"additionalProperties":false}}}})";
    return body;
}

std::string large_request() {
    std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"Please review:\n)";
    // The size is checked before each line, so the text passes 2 MiB by less than one line before
    // the closing members are added. The count is of escaped bytes, not of the text they stand
    // for.
    for (int i = 0; body.size() < 2 * 1024 * 1024; ++i) {
        body += escaped_source_line(i);
    }
    body += R"("}],"stream":false})";
    return body;
}

// Parses the same unchanged body in each round. The result is created and destroyed inside the
// loop, so freeing it is part of the measured time. A body that fails to parse ends the benchmark
// with its error instead of reporting a speed.
void read_benchmark(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        auto request = read_request(body);
        if (!request) {
            state.SkipWithError(request.error().display().c_str());
            return;
        }
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void write_benchmark(benchmark::State& state, const std::string& body) {
    // Parsed once, before the loop, so only writing is timed.
    auto request = read_request(body);
    if (!request) {
        state.SkipWithError(request.error().display().c_str());
        return;
    }
    std::size_t written = 0;
    for (auto _ : state) {
        std::string out = write_request(*request);
        // The rate is based on the bytes written, which need not equal the bytes read. Each round
        // writes the same request, so the last size stands for all of them.
        written = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}

// In each of these wrappers the body is built before the timed loop begins, and the temporary
// string lives until the call returns, so the reference to it stays valid.
void BM_ReadTypical(benchmark::State& state) { read_benchmark(state, typical_request()); }
void BM_WriteTypical(benchmark::State& state) { write_benchmark(state, typical_request()); }
void BM_ReadTypicalUnknownMembers(benchmark::State& state) {
    read_benchmark(state, typical_request_with_unknown_members());
}
void BM_WriteTypicalUnknownMembers(benchmark::State& state) {
    write_benchmark(state, typical_request_with_unknown_members());
}
void BM_ReadLarge(benchmark::State& state) { read_benchmark(state, large_request()); }
void BM_WriteLarge(benchmark::State& state) { write_benchmark(state, large_request()); }

BENCHMARK(BM_ReadTypical);
BENCHMARK(BM_WriteTypical);
BENCHMARK(BM_ReadTypicalUnknownMembers);
BENCHMARK(BM_WriteTypicalUnknownMembers);
BENCHMARK(BM_ReadLarge);
BENCHMARK(BM_WriteLarge);

}  // namespace

// Stands outside the unnamed namespace because the macro defines main, which must be a global
// function.
BENCHMARK_MAIN();
