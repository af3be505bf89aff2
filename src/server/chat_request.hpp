#pragma once
// Reading a chat-completion request before the handler runs: the JSON content type, the body limit (as
// the protocol layer flagged it: server.max-body-mb) and the parse into a ChatCompletionRequest. A refusal is
// a plain-text answer (415, 413, 400 or 422) that is neither counted nor logged.

#include <expected>

#include "http_server/message.hpp"
#include "types/chat_completion_request.hpp"

namespace quellbox::server {

std::expected<types::ChatCompletionRequest, http::Response> read_chat_request(const http::Request& request);

// application/json, or any application/<subtype>+json, with or without parameters.
bool is_json_content_type(std::string_view content_type);

}  // namespace quellbox::server
