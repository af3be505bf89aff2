#include "server/local_answer.hpp"

#include "types/json_value.hpp"

namespace quellbox::server {

std::uint64_t estimate_prompt_tokens(const std::vector<types::ChatMessage>& messages) {
    std::uint64_t total = 0;
    // The division is done per message, before the sum: texts of 7 and 9 bytes count 1 + 2 = 3,
    // not 16 / 4 = 4. A text under 4 bytes adds nothing.
    for (const types::ChatMessage& message : messages) total += message.content.text_content().size() / 4;
    return total;
}

namespace {

using types::JsonValue;

// kLocalCompletionTokens is a separate constant that does not follow this text; change the two
// together.
constexpr std::string_view kLocalText = "Task handled locally by QUELLBOX.";

// A whole answer's choice holds a "message", a stream chunk's a "delta".
std::string local_completion(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t created,
                             bool chunk) {
    const JsonValue said = JsonValue::object({{"content", std::string(kLocalText)}, {"role", "assistant"}});
    const JsonValue choice = JsonValue::object({
        {chunk ? "delta" : "message", said},
        {"finish_reason", "stop"},
        {"index", 0},
    });
    return types::write_json_value(JsonValue::object({
        {"choices", JsonValue::Array{choice}},
        {"created", created},
        {"id", "quellbox-local"},
        {"model", std::string(model)},
        {"object", chunk ? "chat.completion.chunk" : "chat.completion"},
        {"usage", JsonValue::object({
                      {"completion_tokens", kLocalCompletionTokens},
                      {"prompt_tokens", prompt_tokens},
                      {"total_tokens", prompt_tokens + kLocalCompletionTokens},
                  })},
    }));
}

}  // namespace

std::string local_completion_body(std::string_view model, std::uint64_t prompt_tokens,
                                  std::uint64_t created) {
    return local_completion(model, prompt_tokens, created, false);
}

std::string local_completion_events(std::string_view model, std::uint64_t prompt_tokens,
                                    std::uint64_t created) {
    return "data: " + local_completion(model, prompt_tokens, created, true) + "\n\ndata: [DONE]\n\n";
}

}  // namespace quellbox::server
