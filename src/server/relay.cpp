#include "server/relay.hpp"

namespace quellbox::server {
namespace {

// The answer's whole body counted and relayed. Kept out of relay_call, so that what it holds takes no
// room in the coroutine's frame, which then stays small enough for Asio to recycle.
http::Response relayed_response(const AppState& state, Relay& relay, unsigned status,
                                std::string_view content_type, std::optional<std::string_view> request_id,
                                std::string body) {
    const TokenUsage usage = read_token_usage(body);
    state.stats->write([&](Stats& stats) { relay.count(stats, relay.model, usage); });
    if (relay.on_answer) relay.on_answer(status, body, usage);

    http::Response response{.status = status, .body = std::move(body)};
    response.headers.add("content-type", content_type);
    if (request_id) response.headers.add("x-quellbox-request-id", *request_id);
    state.metrics->observe_road(relay.road, std::chrono::steady_clock::now() - relay.arrival);
    return response;
}

}  // namespace

runtime::Task<OpenedCall> open_call(const AppState& state, http::OutboundRequest call,
                                    std::string_view server, bool upstream,
                                    const CallFailureLog& log_failure) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = co_await state.outbound_client->post(std::move(call));
    if (!answer) {
        const error::HttpFailure& failure = answer.error();
        if (log_failure) log_failure(failure, seconds_since(start));
        co_return std::unexpected(
            error::Error::upstream("Failed to call " + std::string(server) + ": " + failure.message));
    }
    if (upstream) state.metrics->observe_upstream_first_byte(std::chrono::steady_clock::now() - start);
    co_return std::move(*answer);
}

RoadResult relay_call(std::shared_ptr<const AppState> state, Relay relay) {
    auto answer = co_await open_call(*state, std::move(relay.call), relay.server, relay.upstream,
                                     relay.log_call_failure);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const unsigned status = (*answer)->status();
    // An error page stays an error page: the answer keeps its own content type, JSON when it names none.
    // Both are views into the answer's head, which lives as long as this call.
    const std::string_view content_type =
        (*answer)->headers().find("content-type").value_or(std::string_view("application/json"));
    std::optional<std::string_view> request_id;
    if (relay.pass_request_id) request_id = (*answer)->headers().find("x-request-id");
    auto body = co_await (*answer)->read_all();
    if (!body) {
        co_return std::unexpected(error::Error::upstream("Failed to read " + std::string(relay.server) +
                                                         " response: " + body.error().message));
    }

    co_return relayed_response(*state, relay, status, content_type, request_id, std::move(*body));
}

}  // namespace quellbox::server
