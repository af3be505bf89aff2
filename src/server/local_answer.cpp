#include "server/local_answer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "error/error.hpp"

namespace quellbox::server {

std::uint64_t estimate_prompt_tokens(const std::vector<types::ChatMessage>& messages) {
    std::uint64_t total = 0;
    for (const types::ChatMessage& message : messages) total += message.content.text_content().size() / 4;
    return total;
}

// Members are inserted in key order below; boost::json::object keeps insertion order.
std::string local_completion_body(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t created) {
    const boost::json::object body{
        {"choices",
         boost::json::array{boost::json::object{
             {"finish_reason", "stop"},
             {"index", 0},
             {"message", {{"content", "Task handled locally by QUELLBOX."}, {"role", "assistant"}}},
         }}},
        {"created", created},
        {"id", "quellbox-local"},
        {"model", model},
        {"object", "chat.completion"},
        {"usage",
         {
             {"completion_tokens", kLocalCompletionTokens},
             {"prompt_tokens", prompt_tokens},
             {"total_tokens", prompt_tokens + kLocalCompletionTokens},
         }},
    };
    return boost::json::serialize(body);
}

std::string cache_answer_body() { return error::error_body("CACHE_NOT_IMPLEMENTED", "Caching is not yet implemented"); }

}  // namespace quellbox::server
