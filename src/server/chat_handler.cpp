#include "server/chat_handler.hpp"

#include "log/clipped.hpp"
#include "log/log.hpp"
#include "server/chat_request.hpp"
#include "server/roads.hpp"
#include "types/ascii_case.hpp"

namespace quellbox::server {
namespace {

bool visible_ascii_or_tab(std::string_view value) {
    for (char c : value) {
        // char may be signed, so without the cast bytes from 0x80 up could compare as negative.
        // They are refused, as are DEL and control characters other than tab.
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> authorization_value(const http::Headers& headers) {
    auto value = headers.find("authorization");
    // A missing header and one with refused bytes look the same to the caller: no value.
    if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
    return std::string(*value);
}

bool bypass_requested(const http::Headers& headers) {
    auto value = headers.find("x-quellbox-bypass");
    return value && visible_ascii_or_tab(*value) && types::iequals(*value, "true");
}

std::string modified_model_name(std::string_view model) { return std::string(model); }

Road choose_road(const types::ChatCompletionRequest& request, const http::Headers& headers,
                 const config::Config& config) {
    const bool bypass = bypass_requested(headers);
    const bool local_model = request.model == config.llm.model;
    // Streaming is decided first, so a streamed request with a bypass or for the local model takes
    // Road::Stream, not Road::Bypass or Road::LocalModel. For the rest, bypass comes before the
    // local model: a request with both goes to Road::Bypass.
    if (request.stream.value_or(false)) {
        return config.pipeline.streams && !bypass && !local_model ? Road::PipelineStream : Road::Stream;
    }
    if (bypass) return Road::Bypass;
    if (local_model) return Road::LocalModel;
    return Road::Pipeline;
}

runtime::Task<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                       http::Request request) {
    const Instant arrival = std::chrono::steady_clock::now();
    auto parsed = read_chat_request(request);
    if (!parsed) co_return std::move(parsed.error());
    types::ChatCompletionRequest& chat = *parsed;

    std::optional<std::string> authorization = authorization_value(request.headers);
    state->requests_processed->write([](std::uint64_t& count) { ++count; });
    const bool bypass = bypass_requested(request.headers);
    const bool stream = chat.stream.value_or(false);

    static spdlog::logger& logger = log::get(log::kServer);
    logger.info("Chat completion request: model={}, messages={}, stream={}, bypass={}",
                log::clipped(chat.model), chat.messages.size(), stream, bypass);

    error::Result<http::Response> answer = co_await [&]() -> RoadResult {
        switch (choose_road(chat, request.headers, state->config)) {
            case Road::Stream:
                return stream_chat_completions(state, std::move(chat), std::move(authorization), arrival,
                                               cache_use(*state, chat, request.headers));
            case Road::PipelineStream:
                return pipeline_stream_chat_completions(state, std::move(chat), std::move(authorization),
                                                        arrival, cache_use(*state, chat, request.headers));
            case Road::Bypass:
                return upstream_passthrough(state, std::move(chat), std::move(request.body),
                                            std::move(authorization), arrival);
            case Road::LocalModel:
                return local_llm_passthrough(state, std::move(chat), std::move(request.body),
                                             std::move(authorization), arrival);
            case Road::Pipeline:
                break;
        }
        return non_stream_chat_completions(state, std::move(chat), std::move(request.body),
                                           std::move(authorization), arrival,
                                           cache_use(*state, chat, request.headers));
    }();
    if (!answer) co_return error_response(std::move(answer.error()));
    co_return std::move(*answer);
}

}  // namespace quellbox::server
