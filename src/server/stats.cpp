#include "server/stats.hpp"

#include "log/clipped.hpp"

namespace quellbox::server {

ModelStats& Stats::model(std::string_view name) {
    // Declared out here because name may view it until the entry is created.
    std::string cut;
    if (name.size() > limits.name_bytes) {
        cut = std::string(log::utf8_prefix(name, limits.name_bytes)) + std::string(kCutNameMarker);
        name = cut;
    }
    // Looked up before the size check, so known names keep their own entry when the map is full.
    auto it = per_model.find(name);
    if (it != per_model.end()) return it->second;
    // With a limit of 1000, the shared entry can be the 1001st; try_emplace then finds it again
    // for later names.
    if (per_model.size() >= limits.models) name = kOtherModels;
    return per_model.try_emplace(std::string(name)).first->second;
}

// The counters come by reference, so a road can pair its own request count with another's token
// totals.
void Stats::record_answer(std::uint64_t& requests, std::uint64_t& input, std::uint64_t& output,
                          std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
    requests += 1;
    input += input_tokens;
    output += output_tokens;
    ModelStats& entry = model(name);
    entry.requests += 1;
    entry.add_tokens(input_tokens, output_tokens);
}

void Stats::record_llm(std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
    record_answer(llm_requests, llm_input_tokens, llm_output_tokens, name, input_tokens, output_tokens);
}

void Stats::record_remote(std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
    record_answer(remote_requests, remote_input_tokens, remote_output_tokens, name, input_tokens,
                  output_tokens);
}

void Stats::record_bypass(std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
    // A bypassed request's tokens are the upstream's like any other remote call's.
    record_answer(bypass_requests, remote_input_tokens, remote_output_tokens, name, input_tokens,
                  output_tokens);
}

void Stats::record_stream(std::string_view name) {
    remote_stream_requests += 1;
    model(name).stream_requests += 1;
}

void Stats::record_llm_stream(std::string_view name) {
    llm_stream_requests += 1;
    model(name).stream_requests += 1;
}

}  // namespace quellbox::server
