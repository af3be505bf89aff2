#pragma once
// The JSON forms of the chat-completion records. Reading takes the raw body and yields the record or one
// ReadError (syntax or shape, with the member path); members may come in any order, a listed member
// given twice is refused, optional members that are null count as absent. Members a request record does
// not list are kept as received (response records skip them). Writing is compact, listed members in
// their order and then the kept ones in the order received; it leaves absent optional members out and
// cannot fail. Stateless; safe to call from any number of threads at once.

#include <expected>
#include <string>
#include <string_view>

#include "types/chat_completion_request.hpp"
#include "types/chat_completion_response.hpp"
#include "types/read_error.hpp"

namespace quellbox::types {

std::expected<ChatCompletionRequest, ReadError> read_request(std::string_view body);

// Floats in their shortest form that reads back as the same 32-bit value ("0.7", "1e-07"; an integral
// value keeps a ".0"), non-finite ones as null; tool parameters with their object members sorted.
std::string write_request(const ChatCompletionRequest& request);

std::expected<ChatCompletionResponse, ReadError> read_response(std::string_view body);

}  // namespace quellbox::types
