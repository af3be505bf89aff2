#pragma once
// Stats: the in-memory traffic counters shown by /stats. Plain data; the shared instance lives behind
// a reader-writer lock (see Locked) and the record_ operations are called with its exclusive lock held.
// Counters only grow and are lost when the process ends.
//
// Model names come from clients, so the per-model map is bounded: a name longer than the limit is
// counted under its first bytes and a marker, and once the map holds the most names allowed, new
// names share the entry kOtherModels. /metrics labels its per-model series with the same keys.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quellbox::server {

struct ModelStats {
    std::uint64_t requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t stream_requests = 0;

    void add_tokens(std::uint64_t input, std::uint64_t output) {
        input_tokens += input;
        output_tokens += output;
    }
};

struct ModelNameLimits {
    std::size_t name_bytes = 256;  // longer names are cut, on a UTF-8 boundary, and marked
    std::size_t models = 1000;     // distinct names counted apart; the rest go to kOtherModels
};

inline constexpr std::string_view kOtherModels = "other";
// Ends a model name that was cut to ModelNameLimits::name_bytes.
inline constexpr std::string_view kCutNameMarker = "\u2026";

struct Stats {
    ModelNameLimits limits;
    std::map<std::string, ModelStats, std::less<>> per_model;

    std::uint64_t local_requests = 0;
    std::uint64_t local_input_tokens_estimated = 0;
    std::uint64_t remote_requests = 0;
    std::uint64_t remote_input_tokens = 0;
    std::uint64_t remote_output_tokens = 0;
    std::uint64_t remote_stream_requests = 0;
    std::uint64_t remote_stream_input_tokens = 0;
    std::uint64_t remote_stream_output_tokens = 0;
    std::uint64_t bypass_requests = 0;
    std::uint64_t remote_stream_mid_errors = 0;
    std::uint64_t llm_stream_requests = 0;
    std::uint64_t llm_stream_input_tokens = 0;
    std::uint64_t llm_stream_output_tokens = 0;
    std::uint64_t llm_requests = 0;
    std::uint64_t llm_input_tokens = 0;
    std::uint64_t llm_output_tokens = 0;

    // The entry the model is counted under, created with zero counters on first use.
    ModelStats& model(std::string_view name);

    void record_llm(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
    void record_remote(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
    void record_bypass(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
    void record_stream(std::string_view model);
    void record_llm_stream(std::string_view model);

  private:
    // One answer with its tokens, under the road's own counters and the model's.
    void record_answer(std::uint64_t& requests, std::uint64_t& input, std::uint64_t& output,
                       std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens);
};

}  // namespace quellbox::server
