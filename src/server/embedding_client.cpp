#include "server/embedding_client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>

#include "runtime/deadline.hpp"
#include "log/log.hpp"

namespace quellbox::server {
namespace {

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

}  // namespace

std::optional<std::vector<float>> read_embedding(std::string_view body) {
    boost::system::error_code ec;
    const boost::json::value json = boost::json::parse(body, ec);
    if (ec || !json.is_object()) return std::nullopt;
    const boost::json::value* data = json.as_object().if_contains("data");
    if (!data || !data->is_array() || data->as_array().empty() || !data->as_array()[0].is_object()) {
        return std::nullopt;
    }
    const boost::json::value* numbers = data->as_array()[0].as_object().if_contains("embedding");
    if (!numbers || !numbers->is_array() || numbers->as_array().empty()) return std::nullopt;
    std::vector<float> embedding;
    embedding.reserve(numbers->as_array().size());
    for (const boost::json::value& number : numbers->as_array()) {
        if (!number.is_number()) return std::nullopt;
        embedding.push_back(static_cast<float>(number.to_number<double>()));
    }
    return embedding;
}

runtime::Task<std::optional<std::vector<float>>> embed_text(const AppState& state, std::string_view text) {
    static spdlog::logger& logger = log::get(log::kCache);
    boost::json::object request{{"input", text}};
    if (!state.config.cache.embedding_model.empty()) request["model"] = state.config.cache.embedding_model;
    http::OutboundRequest call{.url = *state.config.cache.embedding_endpoint};
    call.headers.add("content-type", "application/json");
    call.body = boost::json::serialize(request);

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
