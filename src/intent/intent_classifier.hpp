#pragma once
// IntentClassifier: asks the local LLM what kind of task a conversation's latest user message is, with
// a fixed classifier prompt (the message cut to the model's context, see classification_prompt.hpp),
// and reads the model's JSON answer; it also holds the routing settings for the routing decision that
// follows. classify calls the model at most once: not at all when there is
// no user message or the latest one is empty (UNKNOWN, 0.0, "No user message found", a success).
// classify_with_fallback is the pipeline's classification stage: any failure of classify is logged once
// at WARN under quellbox::pipeline and replaced by the keyword classification, so it never fails.
//
// Immutable after construction and cheap to copy; any number of calls may run at once. The messages
// passed to a coroutine must stay alive until it completes.

#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "llm/llm_client.hpp"
#include "runtime/task.hpp"
#include "types/chat_message.hpp"
#include "types/intent.hpp"
#include "types/route.hpp"

namespace quellbox::intent {

// The instructions sent ahead of the user's request, and the system prompt of the classification call.
extern const std::string_view kClassifierPrompt;
extern const std::string_view kClassifierSystemPrompt;

class IntentClassifier {
  public:
    IntentClassifier(llm::LlmClient client, config::RoutingConfig routing);

    // Fails with the client's error (Http, Timeout, Llm) or the parser's (Intent).
    runtime::Task<error::Result<types::IntentClassification>> classify(
        const std::vector<types::ChatMessage>& messages) const;

    // Cuts the JSON out of the model's answer (from a ```json fence, else from the first "{" to the last
    // "}", else from the first "[" to the last "]", else the whole answer trimmed) and reads "intent",
    // "confidence" (unclamped; anything but a number gives 0.0), "reasoning" and "sub_intent" from it.
    // Fails with an Intent error when the cut-out text is not one JSON value.
    static error::Result<types::IntentClassification> parse_classification_response(std::string_view answer);

    types::Route make_routing_decision(const types::IntentClassification& classification) const;

  private:
    llm::LlmClient client_;
    config::RoutingConfig routing_;
};

runtime::Task<types::IntentClassification> classify_with_fallback(
    const IntentClassifier& classifier, const std::vector<types::ChatMessage>& messages);

}  // namespace quellbox::intent
