#include "server/roads.hpp"
#include "types/error_body.hpp"

namespace quellbox::server {

http::Response event_stream_response(unsigned status) {
    http::Response response;
    response.status = status;
    response.headers.add("content-type", "text/event-stream");
    response.headers.add("cache-control", "no-cache");
    // Tells nginx-style proxies to pass events on at once instead of buffering them.
    response.headers.add("x-accel-buffering", "no");
    return response;
}

http::Response error_response(error::Error failure) {
    types::ErrorResponse answer = types::to_response(failure);
    return http::Response::with_body(answer.status, std::move(answer.content_type), std::move(answer.body));
}

// Nothing is normalized: a setting that ends in a slash gives two in a row. The cache keys hash
// this string, so changing the setting also changes the keys.
std::string upstream_chat_url(const AppState& state) {
    constexpr std::string_view kPath = "/chat/completions";
    std::string url;
    url.reserve(state.config.server.upstream_url.size() + kPath.size());
    url += state.config.server.upstream_url;
    url += kPath;
    return url;
}

http::OutboundRequest chat_call(std::string url, std::string body, std::optional<std::string> authorization) {
    http::OutboundRequest call{.url = std::move(url)};
    call.headers.add("content-type", "application/json");
    if (authorization) call.headers.add("authorization", std::move(*authorization));
    call.body = std::move(body);
    return call;
}

// Counts bytes, not characters: "é" in UTF-8 adds 2.
std::uint64_t message_text_bytes(const types::ChatCompletionRequest& request) {
    std::uint64_t total = 0;
    for (const types::ChatMessage& message : request.messages) total += message.content.text_content().size();
    return total;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quellbox::server
