#include "server/embedding_client.hpp"

#include <chrono>

#include "log/log.hpp"
#include "runtime/deadline.hpp"
#include "types/json_value.hpp"

namespace quellbox::server {
namespace {

using types::JsonValue;

// Short: the look-up by meaning runs on every cacheable miss, before the upstream is called.
constexpr std::chrono::milliseconds kEmbeddingTimeout{2000};

using Outcome = std::expected<std::vector<float>, std::string>;

runtime::Task<void> call_into(std::shared_ptr<http::OutboundClient> client, http::OutboundRequest call,
                              std::optional<Outcome>& outcome) {
    auto answer = co_await client->post(std::move(call));
    if (!answer) {
        outcome = std::unexpected(answer.error().message);
        co_return;
    }
    const unsigned status = (*answer)->status();
    auto body = co_await (*answer)->read_all();
    if (!body) {
        outcome = std::unexpected(body.error().message);
    } else if (status < 200 || status > 299) {
        outcome = std::unexpected("status " + std::to_string(status));
    } else if (auto embedding = read_embedding(*body)) {
        outcome = std::move(*embedding);
    } else {
        outcome = std::unexpected("no embedding in the answer");
    }
}

// The first element of a non-empty array; null for anything else.
const JsonValue* first_element(const JsonValue* value) {
    const auto* array = value ? std::get_if<JsonValue::Array>(&value->data()) : nullptr;
    return array && !array->empty() ? &array->front() : nullptr;
}

}  // namespace

std::optional<std::vector<float>> read_embedding(std::string_view body) {
    const auto json = types::read_json_value(body);
    if (!json) return std::nullopt;
    const JsonValue* entry = first_element(json->find("data"));
    const JsonValue* numbers = entry ? entry->find("embedding") : nullptr;
    const auto* array = numbers ? std::get_if<JsonValue::Array>(&numbers->data()) : nullptr;
    if (!array || array->empty()) return std::nullopt;
    std::vector<float> embedding;
    embedding.reserve(array->size());
    for (const JsonValue& number : *array) {
        const std::optional<double> value = number.number();
        if (!value) return std::nullopt;
        embedding.push_back(static_cast<float>(*value));
    }
    return embedding;
}

runtime::Task<std::optional<std::vector<float>>> embed_text(const AppState& state, std::string_view text) {
    static spdlog::logger& logger = log::get(log::kCache);
    std::vector<JsonValue::Member> request{{"input", std::string(text)}};
    if (!state.config.cache.embedding_model.empty()) {
        request.emplace_back("model", state.config.cache.embedding_model);
    }
    http::OutboundRequest call{.url = *state.config.cache.embedding_endpoint};
    call.headers.add("content-type", "application/json");
    call.body = types::write_json_value(JsonValue::object(std::move(request)));

    std::optional<Outcome> outcome;
    runtime::Task<void> send = call_into(state.outbound_client, std::move(call), outcome);
    if (!co_await runtime::finish_within(std::move(send), kEmbeddingTimeout)) {
        logger.debug("Embedding call timed out; the exact cache alone applies");
        co_return std::nullopt;
    }
    if (!*outcome) {
        logger.debug("Embedding call failed; the exact cache alone applies: {}", outcome->error());
        co_return std::nullopt;
    }
    co_return std::move(**outcome);
}

}  // namespace quellbox::server
