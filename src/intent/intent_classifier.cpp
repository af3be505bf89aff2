#include "intent/intent_classifier.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "intent/classification_prompt.hpp"
#include "intent/fast_classifier.hpp"
#include "intent/latest_user_message.hpp"
#include "intent/routing_decision.hpp"
#include "log/clipped.hpp"
#include "log/log.hpp"
#include "types/json_value.hpp"

namespace quellbox::intent {

const std::string_view kClassifierPrompt =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", "
    "\"sub_intent\": "
    "optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

const std::string_view kClassifierSystemPrompt =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

namespace {

using types::JsonValue;

// Unicode white space at both ends, as a model may pad its answer with any of it.
std::string_view trim_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU's UTF-8 macros index with 32-bit signed integers, so the length is capped; whatever lies
    // beyond the cap is left out of the result.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // A negative c marks an ill-formed sequence. It counts as content and stops the trimming,
        // so broken bytes stay in the text.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c;
        // Walking back is bounded by start rather than 0, so the two ends cannot cross; a text of
        // nothing but white space ends up empty.
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// From the first `open` to the last `close`, inclusive; empty when the last close comes first; nothing
// when either is missing.
std::optional<std::string_view> between(std::string_view text, char open, char close) {
    const std::size_t first = text.find(open);
    const std::size_t last = text.rfind(close);
    if (first == std::string_view::npos || last == std::string_view::npos) return std::nullopt;
    // An empty view is still a value, so cut_out_json returns it and does not go on to try the
    // other bracket pair.
    if (last < first) return std::string_view();
    // In `ok {"a":1}.` the braces stand at 3 and 9, so 7 bytes are taken and the words around them
    // dropped.
    return text.substr(first, last - first + 1);
}

// The JSON text of a model's answer. Inside a fence an array is looked for before an object; outside
// one, an object before an array.
std::string_view cut_out_json(std::string_view answer) {
    constexpr std::string_view kOpeningFence = "```json";
    constexpr std::string_view kClosingFence = "```";
    if (const std::size_t fence = answer.find(kOpeningFence); fence != std::string_view::npos) {
        std::size_t start = answer.find('[', fence);
        if (start == std::string_view::npos) start = answer.find('{', fence);
        if (start != std::string_view::npos) {
            // An answer that breaks off before its closing fence is taken through to its end.
            const std::size_t end = answer.find(kClosingFence, start);
            return answer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        }
    }
    // Also reached when a fence was found but no bracket follows it; the search then covers the
    // whole answer, including what precedes the fence.
    if (auto object = between(answer, '{', '}')) return *object;
    if (auto array = between(answer, '[', ']')) return *array;
    return trim_white_space(answer);
}

const std::string* string_member(const JsonValue& value, std::string_view key) {
    const JsonValue* found = value.find(key);
    return found == nullptr ? nullptr : std::get_if<std::string>(&found->data());
}

// Rounded to the nearest 32-bit float; beyond the largest one, infinity, as IEEE conversion gives.
float to_float(double value) {
    constexpr double kOverflow = 0x1.ffffffp127;  // halfway between the largest float and 2^128
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    // The halfway value itself is included because ties round to even, which here is 2^128 and
    // thus infinity. Not-a-number fails the comparison and goes through the cast unchanged.
    if (std::abs(value) >= kOverflow) return value > 0 ? kInfinity : -kInfinity;
    return static_cast<float>(value);
}

float confidence_of(const JsonValue& value) {
    const JsonValue* found = value.find("confidence");
    if (found == nullptr) return 0.0F;
    return std::visit(
        [](const auto& number) -> float {
            using T = std::decay_t<decltype(number)>;
            if constexpr (std::is_same_v<T, double>) {
                return to_float(number);
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
                return static_cast<float>(number);
            } else {
                return 0.0F;
            }
        },
        found->data());
}

}  // namespace

IntentClassifier::IntentClassifier(llm::LlmClient client, config::RoutingConfig routing)
    : client_(std::move(client)), routing_(std::move(routing)) {}

runtime::Task<error::Result<types::IntentClassification>> IntentClassifier::classify(
    const std::vector<types::ChatMessage>& messages) const {
    const types::ChatMessage* latest = latest_user_message(messages);
    if (latest == nullptr || is_empty(latest->content)) {
        types::IntentClassification nothing{types::Intent::UNKNOWN, 0.0F, "No user message found",
                                            std::nullopt};
        co_return nothing;
    }

    types::ChatMessage question;
    question.role = types::MessageRole::user;
    // Cut to what the local model's context holds: a huge paste is still classified, and cheaply.
    question.content.value = classification_user_text(latest->content, client_.max_context());
    std::vector<types::ChatMessage> conversation;
    conversation.push_back(std::move(question));
    std::optional<std::string> system_prompt(std::in_place, kClassifierSystemPrompt);

    auto reply =
        co_await client_.chat_completion(std::move(conversation), std::move(system_prompt), std::nullopt);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const std::string answer =
        reply->choices.empty() ? std::string() : reply->choices.front().message.content.text_content();
    co_return parse_classification_response(answer);
}

error::Result<types::IntentClassification> IntentClassifier::parse_classification_response(
    std::string_view answer) {
    auto value = types::read_json_value(cut_out_json(answer));
    if (!value) {
        return std::unexpected(error::Error(
            error::ErrorKind::Intent, "Failed to parse intent classification: " + value.error().display()));
    }
    types::IntentClassification classification;
    const std::string* intent = string_member(*value, "intent");
    classification.intent = intent == nullptr ? types::Intent::UNKNOWN : types::intent_from_str(*intent);
    classification.confidence = confidence_of(*value);
    const std::string* reasoning = string_member(*value, "reasoning");
    classification.reasoning = reasoning == nullptr ? "No reasoning provided" : *reasoning;
    if (const std::string* sub_intent = string_member(*value, "sub_intent"))
        classification.sub_intent = *sub_intent;
    return classification;
}

types::Route IntentClassifier::make_routing_decision(
    const types::IntentClassification& classification) const {
    return intent::make_routing_decision(routing_, classification);
}

runtime::Task<types::IntentClassification> classify_with_fallback(
    const IntentClassifier& classifier, const std::vector<types::ChatMessage>& messages) {
    static spdlog::logger& logger = log::get(log::kPipeline);
    auto classification = co_await classifier.classify(messages);
    if (classification) co_return std::move(*classification);
    logger.warn("LLM classification failed: {}, falling back to fast classifier",
                log::clipped(classification.error().text()));
    co_return FastClassifier::classify_fast(messages);
}

}  // namespace quellbox::intent
