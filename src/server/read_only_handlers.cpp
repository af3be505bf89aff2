#include "server/read_only_handlers.hpp"

#include "http_client/url.hpp"
#include "server/dashboard_page.hpp"
#include "server/metrics_text.hpp"
#include "types/json_value.hpp"
#include "version.hpp"

namespace quellbox::server {
namespace {

using types::JsonValue;

http::Response json_response(const JsonValue& value) {
    return http::Response::with_body(200, "application/json", types::write_json_value(value));
}

JsonValue model_entry(const ModelStats& model) {
    return JsonValue::object({
        {"input_tokens", model.input_tokens},
        {"output_tokens", model.output_tokens},
        {"requests", model.requests},
        {"stream_requests", model.stream_requests},
        {"total_tokens", model.input_tokens + model.output_tokens},
    });
}

JsonValue stats_object(const AppState& state, std::uint64_t requests_processed, const Stats& s) {
    std::vector<JsonValue::Member> per_model;
    per_model.reserve(s.per_model.size());
    for (const auto& [name, model] : s.per_model) per_model.emplace_back(name, model_entry(model));

    const std::uint64_t total_input = s.remote_stream_input_tokens + s.remote_input_tokens;
    const std::uint64_t total_output = s.remote_stream_output_tokens + s.remote_output_tokens;
    return JsonValue::object({
        {"image_pipeline_enabled", state.config.image_pipeline.enabled},
        {"llm", JsonValue::object({
                    {"input_tokens", s.llm_input_tokens},
                    {"output_tokens", s.llm_output_tokens},
                    {"requests", s.llm_requests},
                    {"stream_input_tokens", s.llm_stream_input_tokens},
                    {"stream_output_tokens", s.llm_stream_output_tokens},
                    {"stream_requests", s.llm_stream_requests},
                    {"total_tokens", s.llm_input_tokens + s.llm_output_tokens + s.llm_stream_input_tokens +
                                         s.llm_stream_output_tokens},
                })},
        {"local", JsonValue::object({
                      {"input_tokens_estimated", s.local_input_tokens_estimated},
                      {"requests", s.local_requests},
                  })},
        {"local_llm", http::redacted_url(state.config.llm.endpoint)},
        {"per_model", JsonValue::object(std::move(per_model))},
        {"remote", JsonValue::object({
                       {"bypass_requests", s.bypass_requests},
                       {"input_tokens", s.remote_input_tokens},
                       {"output_tokens", s.remote_output_tokens},
                       {"requests", s.remote_requests},
                       {"stream_input_tokens", s.remote_stream_input_tokens},
                       {"stream_mid_errors", s.remote_stream_mid_errors},
                       {"stream_output_tokens", s.remote_stream_output_tokens},
                       {"stream_requests", s.remote_stream_requests},
                       {"total_input_tokens", total_input},
                       {"total_output_tokens", total_output},
                       {"total_tokens", total_input + total_output},
                   })},
        {"requests_processed", requests_processed},
        {"tool_execution_enabled", state.config.tool_execution.enabled},
        {"upstream", http::redacted_url(state.config.server.upstream_url)},
    });
}

}  // namespace

http::Response models_handler(const AppState& state) {
    const JsonValue model = JsonValue::object({
        {"created", 1700000000},
        {"id", state.config.llm.model},
        {"object", "model"},
        {"owned_by", "quellbox"},
    });
    return json_response(JsonValue::object({{"data", JsonValue::Array{model}}, {"object", "list"}}));
}

http::Response health_handler() {
    static const std::string kHealth = types::write_json_value(
        JsonValue::object({{"service", "quellbox"}, {"status", "healthy"}, {"version", kVersion}}));
    return http::Response::with_body(200, "application/json", kHealth);
}

std::string stats_json(const AppState& state) {
    // The counter's lock is released before the stats lock is taken: never both at once.
    const std::uint64_t processed = state.requests_processed->read([](std::uint64_t value) { return value; });
    return state.stats->read(
        [&](const Stats& s) { return types::write_json_value(stats_object(state, processed, s)); });
}

http::Response stats_handler(const AppState& state) {
    return http::Response::with_body(200, "application/json", stats_json(state));
}

http::Response metrics_handler(const AppState& state) {
    return http::Response::with_body(200, std::string(kMetricsContentType), metrics_text(state));
}

http::Response dashboard_handler() {
    http::Response response =
        http::Response::with_body(200, "text/html; charset=utf-8", std::string(dashboard_page()));
    // The page needs nothing but its own inline script and style and fetches from this origin only, so
    // whatever might slip into it could neither load nor send anything elsewhere.
    response.headers.add("content-security-policy",
                         "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                         "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                         "frame-ancestors 'none'");
    // Makes browsers keep to the declared content type instead of guessing one from the body.
    response.headers.add("x-content-type-options", "nosniff");
    // Browsers keep no copy, so each load of the page gets the one this running process serves.
    response.headers.add("cache-control", "no-store");
    return response;
}

}  // namespace quellbox::server
