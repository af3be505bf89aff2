#include "server/pipeline_outcome.hpp"

#include <chrono>

#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "server/chat_handler.hpp"
#include "server/local_answer.hpp"
#include "server/pricing.hpp"
#include "server/roads.hpp"

namespace quellbox::server {

// Consumes the result: a success is moved out, a failure becomes an ordinary response through
// error_response. Callers therefore hold a response in either case, and the headers below are
// added at one place for both.
http::Response labelled(error::Result<http::Response> answer, const PipelineOutcome& outcome) {
    http::Response response = answer ? std::move(*answer) : error_response(std::move(answer.error()));
    response.headers.add("x-quellbox-route", types::to_string(outcome.route));
    response.headers.add("x-quellbox-intent", types::to_string(outcome.intent));
    if (outcome.fallback) response.headers.add("x-quellbox-fallback", config::to_string(*outcome.fallback));
    return response;
}

config::LocalFallback local_model_failed(const AppState& state, std::string_view cause) {
    static spdlog::logger& logger = log::get(log::kServer);
    const config::LocalFallback mode = state.config.pipeline.local_fallback;
    logger.warn("Local LLM could not answer: {}; local-fallback {}", cause, config::to_string(mode));
    state.metrics->count_local_fallback(mode);
    return mode;
}

http::Response fixed_local_answer(const AppState& state, const types::ChatCompletionRequest& request,
                                  bool stream) {
    // Estimated from the messages as received, not from the pipeline's copy.
    const std::uint64_t prompt_tokens = estimate_prompt_tokens(request.messages);
    state.stats->write([&](Stats& stats) {
        stats.local_requests += 1;
        stats.local_input_tokens_estimated += prompt_tokens;
    });
    state.metrics->count_local_answer(LocalAnswerSource::Fixed);
    const auto created = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    if (!stream) {
        return http::Response::with_body(
            200, "application/json", local_completion_body(state.config.llm.model, prompt_tokens, created));
    }
    http::Response response = event_stream_response(200);
    response.body = local_completion_events(state.config.llm.model, prompt_tokens, created);
    return response;
}

http::Response local_model_unavailable(std::string_view cause) {
    http::Response response = error_response(
        error::Error(error::ErrorKind::Llm, "Local LLM could not answer: " + std::string(cause)));
    response.status = 503;
    return response;
}

void count_savings(const AppState& state, const std::string& model, const PipelineSavings& savings) {
    const types::CompressionSizes& sizes = savings.shortening;
    state.metrics->add_compression_bytes_removed(sizes.bytes_removed());
    state.metrics->add_shortening(state.config.text_compression.mode, sizes.removed_by_kind);
    std::uint64_t removed = 0;
    for (std::uint64_t bytes : sizes.removed_by_kind) removed += bytes;
    // The kinds are summed before the integer division, so at most 3 bytes are lost: 3 and 5 bytes
    // removed give 8 / 4 = 2 tokens, while dividing each kind first would give 0 + 1.
    const std::uint64_t tokens = removed / 4;  // the estimate used for local answers too
    const auto price = price_for(state.config.pricing, model);
    // Only prompt text was shortened, hence 0 output tokens. A model without a price still has its
    // tokens counted, with an amount of 0.0.
    state.metrics->add_saving(SavingSource::shortening, tokens, price ? cost_of(*price, tokens, 0) : 0.0);
    const types::ImageSavings& images = savings.images;
    state.metrics->add_image_savings(images.bytes_before, images.bytes_after, images.tokens_saved());
}

std::optional<types::CompressionSizes> compress_for_upstream(const AppState& state,
                                                             types::ChatCompletionRequest& request) {
    auto compressed = state.pipeline->compress_context(request.messages);
    // Compression has no failing case; were it to fail, the messages would go as received.
    if (!compressed || compressed->messages == request.messages) return std::nullopt;
    request.messages = std::move(compressed->messages);
    return compressed->sizes;
}

void count_local_model_answer(const AppState& state, const types::ChatCompletionRequest& request,
                              std::optional<std::uint64_t> prompt_tokens) {
    // Tests whether a count is present, not whether it is zero: the streamed road passes 0, which
    // counts the request but adds no tokens here, while an absent count falls back to the
    // estimate.
    const std::uint64_t tokens = prompt_tokens ? *prompt_tokens : estimate_prompt_tokens(request.messages);
    state.stats->write([&](Stats& stats) {
        stats.local_requests += 1;
        stats.local_input_tokens_estimated += tokens;
    });
    state.metrics->count_local_answer(LocalAnswerSource::Model);
    // What the upstream would have billed for the prompt, at the price of the model the client named.
    const std::uint64_t saved = estimate_prompt_tokens(request.messages);
    const auto price = price_for(state.config.pricing, modified_model_name(request.model));
    // The saving rests on the estimate even when the local model reported a count: with 120
    // reported and 100 estimated, the stats gain 120 and the saving 100.
    state.metrics->add_saving(SavingSource::local_answers, saved, price ? cost_of(*price, saved, 0) : 0.0);
}

}  // namespace quellbox::server
