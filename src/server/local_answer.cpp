/*
 * Builds the fixed completion in its two forms from one shared builder, whose flag picks between
 * the whole answer and the stream chunk. Token count and creation time come from the caller, so
 * the same arguments give the same bytes.
 */
#include "server/local_answer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>


namespace quellbox::server {

std::uint64_t estimate_prompt_tokens(const std::vector<types::ChatMessage>& messages) {
    std::uint64_t total = 0;
    // The division is done per message, before the sum: texts of 7 and 9 bytes count 1 + 2 = 3,
    // not 16 / 4 = 4. A text under 4 bytes adds nothing.
    for (const types::ChatMessage& message : messages) total += message.content.text_content().size() / 4;
    return total;
}

namespace {

// kLocalCompletionTokens is a separate constant that does not follow this text; change the two
// together.
constexpr std::string_view kLocalText = "Task handled locally by QUELLBOX.";

// Members are inserted in key order below; boost::json::object keeps insertion order. A whole answer's
// choice holds a "message", a stream chunk's a "delta".
std::string local_completion(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t created,
                             bool chunk) {
    const boost::json::object said{{"content", kLocalText}, {"role", "assistant"}};
    boost::json::object choice;
    // "delta" sorts before "finish_reason" and "message" after "index", hence two separate
    // insertions around the common members.
    if (chunk) choice.emplace("delta", said);
    choice.emplace("finish_reason", "stop");
    choice.emplace("index", 0);
    if (!chunk) choice.emplace("message", said);
    // The total is computed here: 3 prompt tokens give 3 + 8 = 11.
    const boost::json::object body{
        {"choices", boost::json::array{std::move(choice)}},
        {"created", created},
        {"id", "quellbox-local"},
        {"model", model},
        {"object", chunk ? "chat.completion.chunk" : "chat.completion"},
        {"usage",
         {
             {"completion_tokens", kLocalCompletionTokens},
             {"prompt_tokens", prompt_tokens},
             {"total_tokens", prompt_tokens + kLocalCompletionTokens},
         }},
    };
    return boost::json::serialize(body);
}

}  // namespace

std::string local_completion_body(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t created) {
    return local_completion(model, prompt_tokens, created, false);
}

std::string local_completion_events(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t created) {
    // The blank line ends each event. Serialized JSON escapes line breaks inside strings, so the
    // chunk stays on its one data line.
    return "data: " + local_completion(model, prompt_tokens, created, true) + "\n\ndata: [DONE]\n\n";
}

}  // namespace quellbox::server
