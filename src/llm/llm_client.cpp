#include "llm/llm_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <utility>

#include "http/reason_phrase.hpp"
#include "http_client/client.hpp"
#include "llm/body_text.hpp"
#include "llm/local_model_health.hpp"
#include "log/clipped.hpp"
#include "log/log.hpp"
#include "runtime/deadline.hpp"
#include "types/chat_json.hpp"

namespace quellbox::llm {
namespace {

using error::Error;
using error::ErrorKind;
using PostResult = std::expected<std::unique_ptr<http::ResponseStream>, error::HttpFailure>;

// A classification answer is a few hundred bytes; a server that sends more than this is not answering
// the question, and reading on would only grow memory.
constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;

types::ChatCompletionRequest request_for(const config::LlmConfig& config,
                                         std::vector<types::ChatMessage> messages,
                                         std::optional<std::string> system_prompt,
                                         std::optional<std::vector<types::Tool>> tools) {
    types::ChatCompletionRequest request;
    request.model = config.model;
    if (system_prompt) {
        request.messages.reserve(messages.size() + 1);
        types::ChatMessage system;
        system.role = types::MessageRole::system;
        system.content.value = std::move(*system_prompt);
        request.messages.push_back(std::move(system));
        std::move(messages.begin(), messages.end(), std::back_inserter(request.messages));
    } else {
        request.messages = std::move(messages);
    }
    request.temperature = config.temperature;
    request.top_p = config.top_p;
    request.stream = false;
    request.tools = std::move(tools);
    return request;
}

// The result lives in the caller's frame, so that the post can lose a race against the head timer.
runtime::Task<void> post_into(std::shared_ptr<http::OutboundClient> client, http::OutboundRequest request,
                              std::optional<PostResult>& result) {
    result = co_await client->post(std::move(request));
}

// The whole body, or the reason it could not be had.
runtime::Task<std::expected<std::string, std::string>> read_body(http::ResponseStream& stream) {
    std::string body;
    for (;;) {
        auto chunk = co_await stream.next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error().message));
        if (!*chunk) co_return body;
        if (body.size() + (*chunk)->size() > kMaxBodyBytes) {
            co_return std::unexpected(fmt::format("response body larger than {} bytes", kMaxBodyBytes));
        }
        body += **chunk;
    }
}

}  // namespace

LlmClient::LlmClient(config::LlmConfig config, std::shared_ptr<http::OutboundClient> client,
                     std::shared_ptr<LocalModelHealth> health)
    : config_(std::move(config)), client_(std::move(client)), health_(std::move(health)) {}

error::Result<LlmClient> LlmClient::create(config::LlmConfig config,
                                           const std::vector<runtime::Executor>& loops,
                                           std::shared_ptr<LocalModelHealth> health) {
    http::ClientSettings settings;
    settings.total_timeout = http::ClientSettings::timeout_from_seconds(config.timeout_secs);
    auto client = http::OutboundClient::create(loops, settings);
    if (!client)
        return std::unexpected(Error::config(error::ConfigError::validation(std::move(client.error()))));
    if (!health) {
        health = std::make_shared<LocalModelHealth>(config.endpoint,
                                                    std::chrono::milliseconds(config.down_recheck_ms));
    }
    return LlmClient(std::move(config), std::move(*client), std::move(health));
}

runtime::Task<error::Result<types::ChatCompletionResponse>> LlmClient::chat_completion(
    std::vector<types::ChatMessage> messages, std::optional<std::string> system_prompt,
    std::optional<std::vector<types::Tool>> tools) const {
    static spdlog::logger& logger = log::get(log::kLlm);
    const std::uint64_t timeout_secs = config_.timeout_secs;
    // Said once, when the server went down; each call since fails at once.
    if (!health_->callable()) co_return std::unexpected(Error::http(health_->skipped_call()));

    http::OutboundRequest call{.url = config_.endpoint};
    call.headers.add("content-type", "application/json");
    call.body = types::write_request(
        request_for(config_, std::move(messages), std::move(system_prompt), std::move(tools)));

    std::optional<PostResult> answer;
    runtime::Task<void> send = post_into(client_, std::move(call), answer);
    if (!co_await runtime::finish_within(std::move(send),
                                         http::ClientSettings::timeout_from_seconds(timeout_secs))) {
        logger.error("LLM request timeout after {}s", timeout_secs);
        co_return std::unexpected(
            Error(ErrorKind::Timeout, fmt::format("LLM request timed out after {}s", timeout_secs)));
    }
    if (!*answer) {
        // A call abandoned by its caller ends here too, with nobody left to tell.
        // Nor does it say anything about the server.
        if (!co_await runtime::cancellation_requested()) {
            logger.error("LLM request error: {}", answer->error().message);
            if (answer->error().connect) health_->connect_failed(answer->error());
        }
        co_return std::unexpected(Error::http(std::move(answer->error())));
    }
    health_->connected();

    http::ResponseStream& stream = ***answer;
    const unsigned status = stream.status();
    auto body = co_await read_body(stream);
    if (status < 200 || status > 299) {
        // An unreadable error body still leaves the status to report.
        const std::string text =
            body ? body_text(*body, stream.headers().find("content-type")) : std::string();
        const std::string status_text = http::status_text(status);
        if (!co_await runtime::cancellation_requested())
            logger.error("LLM request failed: {} - {}", status_text, log::clipped(text));
        co_return std::unexpected(
            Error(ErrorKind::Llm, fmt::format("Request failed with status {}: {}", status_text, text)));
    }
    if (!body)
        co_return std::unexpected(Error(ErrorKind::Llm, "Failed to parse LLM response: " + body.error()));
    auto response = types::read_response(*body);
    if (!response) {
        // The reader's detail stays out of the text, as for any body the client cannot decode.
        co_return std::unexpected(
            Error(ErrorKind::Llm, "Failed to parse LLM response: error decoding response body"));
    }
    co_return std::move(*response);
}

}  // namespace quellbox::llm
