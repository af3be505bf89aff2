#pragma once
// LlmClient: the client of the local LLM server. chat_completion sends one non-streaming chat
// completion, with the sampling settings of the llm section, to the configured endpoint and returns
// the parsed answer or the Error that says why there is none:
//   - no answer head within timeout-secs: Timeout, unless the outbound client's own total time-out
//     (also timeout-secs, started a moment earlier and looked at first) ends the call, as an Http
//     failure, which it does for a server that never answers;
//   - the outbound client failed (refused, reset, bad URL, its time-out): Http, wrapping the failure;
//   - a status outside 2xx: Llm, "Request failed with status {}: {}" with the body as text;
//   - a 2xx body that cannot be read or is not a chat completion: Llm, "Failed to parse LLM response: {}".
// The first three are logged once at ERROR under quellbox::llm. Nothing is retried.
//
// The client is immutable after create and cheap to copy; copies share one outbound client (one
// connection pool per event loop). Calls may run concurrently on any loop; abandoning a call (losing a
// race, the caller going away) cancels its pending request and timer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"
#include "types/chat_completion_response.hpp"
#include "types/chat_message.hpp"
#include "types/tool.hpp"

namespace quellbox::http {
class OutboundClient;
}

namespace quellbox::llm {

class LocalModelHealth;

class LlmClient {
  public:
    // Builds its own outbound client on these loops, whose total time-out is timeout-secs. Fails with a
    // Config error of kind Validation holding the outbound client's message. An endpoint that is not a
    // URL is accepted here; each call then fails with an Http error. Calls report their connects to
    // `health` and are not made while it knows the server to be down (then failing at once with an
    // Http error, not logged again); without one, the client keeps its own.
    static error::Result<LlmClient> create(config::LlmConfig config,
                                           const std::vector<runtime::Executor>& loops,
                                           std::shared_ptr<LocalModelHealth> health = nullptr);

    // The context size of the local model, in tokens.
    std::uint64_t max_context() const { return config_.max_context; }

    // The system prompt, when given, goes first as a system message; tools are sent only when given.
    runtime::Task<error::Result<types::ChatCompletionResponse>> chat_completion(
        std::vector<types::ChatMessage> messages, std::optional<std::string> system_prompt,
        std::optional<std::vector<types::Tool>> tools) const;

  private:
    LlmClient(config::LlmConfig config, std::shared_ptr<http::OutboundClient> client,
              std::shared_ptr<LocalModelHealth> health);

    config::LlmConfig config_;
    std::shared_ptr<http::OutboundClient> client_;
    std::shared_ptr<LocalModelHealth> health_;
};

}  // namespace quellbox::llm
