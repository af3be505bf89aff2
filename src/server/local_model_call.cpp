#include "server/local_model_call.hpp"

#include <fmt/format.h>

#include <utility>

#include "http/media_type.hpp"
#include "http/reason_phrase.hpp"
#include "llm/local_model_health.hpp"
#include "server/roads.hpp"
#include "types/chat_json.hpp"

namespace quellbox::server {
namespace {

using Opened = std::expected<std::unique_ptr<http::ResponseStream>, std::string>;

// The call made and its head in, with a 2xx status; the cause otherwise.
runtime::Task<Opened> call_local_model(const AppState& state, types::ChatCompletionRequest& request) {
    llm::LocalModelHealth& health = *state.local_model_health;
    if (!health.callable()) co_return std::unexpected(health.skipped_call().message);

    // Only the call names the local model; the caller's request keeps the client's name.
    std::string client_model = std::exchange(request.model, state.config.llm.model);
    http::OutboundRequest call =
        chat_call(state.config.llm.endpoint, types::write_request(request), std::nullopt);
    request.model = std::move(client_model);

    auto answer = co_await state.outbound_client->post(std::move(call));
    if (!answer) {
        const error::HttpFailure& failure = answer.error();
        // A call its client abandoned says nothing about the server.
        const bool abandoned = co_await runtime::cancellation_requested();
        if (failure.connect && !abandoned) health.connect_failed(failure);
        co_return std::unexpected(error::error_chain(failure));
    }
    health.connected();
    const unsigned status = (*answer)->status();
    if (status < 200 || status > 299) co_return std::unexpected("answered " + http::status_text(status));
    co_return std::move(*answer);
}

std::string_view media_type(const http::ResponseStream& stream) {
    return http::media_type_essence(stream.headers().find("content-type").value_or("none"));
}

// Whether a stream's first bytes begin an event stream: a field, a comment or a blank line, judged by
// the bytes rather than the content-type, which servers set loosely. A first chunk may be cut short.
bool begins_event_stream(std::string_view first) {
    for (std::string_view start : {"data:", "event:", "id:", "retry:", ":", "\n", "\r"}) {
        if (first.starts_with(start) || start.starts_with(first)) return true;
    }
    return false;
}

}  // namespace

runtime::Task<std::expected<LocalModelAnswer, std::string>> ask_local_model(
    const AppState& state, types::ChatCompletionRequest& request) {
    Opened opened = co_await call_local_model(state, request);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    http::ResponseStream& stream = **opened;
    const unsigned status = stream.status();
    auto body = co_await stream.read_all();
    if (!body) co_return std::unexpected("its answer broke off: " + error::error_chain(body.error()));
    AnswerReading reading = read_answer(*body);
    if (!reading.usage.parsed) {
        co_return std::unexpected(
            fmt::format("its answer is not JSON (content-type {})", media_type(stream)));
    }
    if (!reading.has_choices) co_return std::unexpected(std::string("its answer has no choices"));
    co_return LocalModelAnswer{.status = status, .body = std::move(*body), .usage = reading.usage};
}

runtime::Task<std::expected<LocalModelStream, std::string>> open_local_model_stream(
    const AppState& state, types::ChatCompletionRequest& request) {
    Opened opened = co_await call_local_model(state, request);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::unique_ptr<http::ResponseStream> stream = std::move(*opened);
    auto first = co_await stream->next_chunk();
    if (!first) co_return std::unexpected("its stream broke off: " + error::error_chain(first.error()));
    if (!*first) co_return std::unexpected(std::string("its stream ended before its first byte"));
    if (!begins_event_stream(**first)) {
        co_return std::unexpected(
            fmt::format("its answer is not an event stream (content-type {})", media_type(*stream)));
    }
    const unsigned status = stream->status();
    co_return LocalModelStream{
        .status = status, .stream = std::move(stream), .first_chunk = std::move(**first)};
}

}  // namespace quellbox::server
