#include "server/relay.hpp"

namespace quellbox::server {

RoadResult relay_call(std::shared_ptr<const AppState> state, Relay relay) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = co_await state->outbound_client->post(std::move(relay.call));
    if (!answer) {
        const error::HttpFailure& failure = answer.error();
        if (relay.log_call_failure) relay.log_call_failure(failure, seconds_since(start));
        co_return std::unexpected(
            error::Error::upstream("Failed to call " + std::string(relay.server) + ": " + failure.message));
    }
    if (relay.upstream) state->metrics->observe_upstream_first_byte(std::chrono::steady_clock::now() - start);
    const unsigned status = (*answer)->status();
    // An error page stays an error page: the answer keeps its own content type, JSON when it names none.
    std::string content_type(
        (*answer)->headers().find("content-type").value_or(std::string_view("application/json")));
    std::optional<std::string> request_id;
    if (relay.pass_request_id) {
        if (auto value = (*answer)->headers().find("x-request-id")) request_id.emplace(*value);
    }
    auto body = co_await (*answer)->read_all();
    if (!body) {
        co_return std::unexpected(error::Error::upstream("Failed to read " + std::string(relay.server) +
                                                         " response: " + body.error().message));
    }

    const TokenUsage usage = read_token_usage(*body);
    state->stats->write([&](Stats& stats) { relay.count(stats, relay.model, usage); });
    if (relay.on_answer) relay.on_answer(status, *body, usage);

    http::Response response = http::Response::with_body(status, std::move(content_type), std::move(*body));
    if (request_id) response.headers.add("x-quellbox-request-id", std::move(*request_id));
    state->metrics->observe_road(relay.road, std::chrono::steady_clock::now() - relay.arrival);
    co_return response;
}

}  // namespace quellbox::server
