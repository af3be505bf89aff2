// Shortening on the corpus made by bench/make_corpus.sh: for every input and mode, the bytes and
// estimated tokens before and after, and whether the question, every error line and (for source files
// within max-lines-per-file) the whole file came through; then the speed of both modes on 1 MiB of
// the corpus's logs. Usage: shortening_bench <corpus-dir> [Google Benchmark flags]

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/text_lines.hpp"
#include "pipeline/text_shortener.hpp"

namespace {

using namespace quellbox;

struct Input {
    std::string name;
    std::string text;
};

std::vector<Input> read_corpus(const std::filesystem::path& dir) {
    std::vector<Input> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".txt") continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        inputs.push_back({entry.path().stem().string(), text.str()});
    }
    std::ranges::sort(inputs, {}, &Input::name);
    return inputs;
}

// What the model must still see. Judged independently of the shortener's own rules.
bool names_an_error(std::string_view line) {
    std::string lower(line);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::string_view word : {"error", "fail", "exception", "fatal", "sanitizer"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string without_numbers(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
            out.push_back(line[i]);
        } else if (out.empty() || out.back() != '#') {
            out.push_back('#');
        }
    }
    return out;
}

bool is_log(std::string_view name) {
    return name.ends_with("-log") || name.ends_with("-run") || name.ends_with("-trace");
}

config::TextCompressionConfig config_for(config::TextCompressionMode mode) {
    config::TextCompressionConfig config;
    config.mode = mode;
    return config;
}

bool ends_with_line(std::string_view text, std::string_view line) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    return text.ends_with(line) &&
           (text.size() == line.size() || text[text.size() - line.size() - 1] == '\n');
}

// The fenced body of a pasted file: between the first and the last fence line.
std::string_view fenced_body(std::string_view text) {
    const std::size_t open = text.find("```\n");
    const std::size_t close = text.rfind("\n```\n");
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return {};
    return text.substr(open + 4, close - open - 3);
}

void report(const std::vector<Input>& inputs) {
    fmt::print("{:<14} {:<10} {:>10} {:>10} {:>7} {:>9} {:>9}  {:<8} {:<11} {}\n", "input", "mode", "bytes",
               "after", "ratio", "tokens", "after", "question", "errors", "file whole");
    for (const Input& input : inputs) {
        const std::vector<std::string_view> lines = pipeline::split_lines(input.text);
        const std::size_t question_at = input.text.rfind("\n\n");
        const std::string_view question = std::string_view(input.text).substr(question_at + 2);
        // Error lines count in logs and traces; in code, a diff or a listing "error" is just a word.
        std::size_t errors = 0;
        if (is_log(input.name)) {
            for (std::string_view line : lines) errors += names_an_error(line) && line != question ? 1 : 0;
        }
        for (auto mode : {config::TextCompressionMode::lines, config::TextCompressionMode::structured}) {
            const config::TextCompressionConfig config = config_for(mode);
            const std::string out = pipeline::shorten_text(input.text, config).text;
            // An error line folded into a run of its like counts as kept: it differs from the one shown
            // only in its numbers.
            std::vector<std::string> kept;
            for (std::string_view line : pipeline::split_lines(out)) kept.push_back(without_numbers(line));
            std::ranges::sort(kept);
            std::size_t errors_kept = 0;
            for (std::string_view line : lines) {
                if (names_an_error(line) && line != question &&
                    std::ranges::binary_search(kept, without_numbers(line)))
                    ++errors_kept;
            }
            std::string whole = "-";
            if (input.name.starts_with("source-")) {
                const std::string_view body = fenced_body(input.text);
                const bool within = pipeline::count_lines(body) <= config.max_lines_per_file;
                whole = fmt::format("{}{}", out.find(body) != std::string::npos ? "yes" : "no",
                                    within ? " (within limit)" : "");
            }
            fmt::print("{:<14} {:<10} {:>10} {:>10} {:>6.1f}x {:>9} {:>9}  {:<8} {:<11} {}\n", input.name,
                       mode == config::TextCompressionMode::lines ? "lines" : "structured", input.text.size(),
                       out.size(), static_cast<double>(input.text.size()) / static_cast<double>(out.size()),
                       input.text.size() / 4, out.size() / 4,
                       ends_with_line(out, question) ? "whole" : "LOST",
                       errors > 0 ? fmt::format("{}/{}", errors_kept, errors) : "-", whole);
        }
    }
}

// The corpus's logs pasted one after another, each in its fence, to 1 MiB, and a question.
std::string mebibyte_of_logs(const std::vector<Input>& inputs) {
    std::string text = "Here are my logs:\n";
    while (text.size() < (1u << 20)) {
        for (const Input& input : inputs) {
            if (is_log(input.name)) text += std::string(fenced_body(input.text)) + "\n";
        }
    }
    return "```\n" + text + "```\n\nWhat went wrong?";
}

void shorten(benchmark::State& state, const std::string* text, config::TextCompressionMode mode) {
    const config::TextCompressionConfig config = config_for(mode);
    std::size_t after = 0;
    for (auto _ : state) {
        auto out = pipeline::shorten_text(*text, config);
        after = out.text.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
    state.counters["ratio"] = static_cast<double>(text->size()) / static_cast<double>(after);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: {} <corpus-dir> [benchmark flags]\n", argv[0]);
        return 2;
    }
    const std::vector<Input> inputs = read_corpus(argv[1]);
    report(inputs);
    static const std::string logs = mebibyte_of_logs(inputs);
    benchmark::RegisterBenchmark("Lines/1MiBOfLogs", shorten, &logs, config::TextCompressionMode::lines);
    benchmark::RegisterBenchmark("Structured/1MiBOfLogs", shorten, &logs,
                                 config::TextCompressionMode::structured);
    argv[1] = argv[0];
    int rest = argc - 1;
    benchmark::Initialize(&rest, argv + 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
