#include "server/roads.hpp"

namespace quellbox::server {

http::Response relayed_json(unsigned status, std::string body) {
    return http::Response::with_body(status, "application/json", std::move(body));
}

std::uint64_t message_text_bytes(const types::ChatCompletionRequest& request) {
    std::uint64_t total = 0;
    for (const types::ChatMessage& message : request.messages) total += message.content.text_content().size();
    return total;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quellbox::server
