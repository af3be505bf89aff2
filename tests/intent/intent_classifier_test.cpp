#include "intent/intent_classifier.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>
#include <ostream>

#include "intent/fast_classifier.hpp"
#include "log/log.hpp"
#include "support/case_name.hpp"
#include "support/log_capture.hpp"
#include "support/loop_thread.hpp"
#include "support/mock_server.hpp"

namespace quellbox::intent {
namespace {

using quellbox::testing::LogCapture;
using quellbox::testing::LogLine;
using quellbox::testing::LoopThread;
using quellbox::testing::MockReply;
using quellbox::testing::MockServer;
using quellbox::testing::RecordedRequest;
using types::ChatMessage;
using types::Intent;
using types::IntentClassification;
using types::MessageRole;

using quellbox::testing::PrintTo;

IntentClassification classification(Intent intent, float confidence, std::string reasoning,
                                    std::optional<std::string> sub_intent = std::nullopt) {
    return {intent, confidence, std::move(reasoning), std::move(sub_intent)};
}

// ---- Reading the model's answer ----

constexpr std::string_view kShellObject =
    R"({"intent": "shell", "confidence": 0.95, "reasoning": "lists files"})";
const IntentClassification kShell = classification(Intent::SHELL, 0.95F, "lists files");
const IntentClassification kDefaults = classification(Intent::UNKNOWN, 0.0F, "No reasoning provided");
constexpr std::string_view kUnreadable =
    "Intent classification error: Failed to parse intent classification: ";

struct ParseCase {
    const char* name;
    std::string answer;
    std::optional<IntentClassification> expected;  // nothing: fails with an Intent error
};

class ParseResponseTest : public ::testing::TestWithParam<ParseCase> {};

// An absent expectation means failure, and then the error has to carry its kind, the fixed prefix
// and something after it. The size check catches an error that has the prefix but lost the JSON
// reader's own message.
TEST_P(ParseResponseTest, CutsOutAndReads) {
    const ParseCase& c = GetParam();
    auto result = IntentClassifier::parse_classification_response(c.answer);
    if (c.expected) {
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(*result, *c.expected);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), error::ErrorKind::Intent);
        EXPECT_TRUE(result.error().text().starts_with(kUnreadable)) << result.error().text();
        EXPECT_GT(result.error().text().size(), kUnreadable.size()) << "the reader's message is missing";
    }
}

std::string fenced(std::string_view json) {
    return "Sure.\n```json\n" + std::string(json) + "\n```\nAnything else?";
}

INSTANTIATE_TEST_SUITE_P(
    CutOut, ParseResponseTest,
    ::testing::Values(
        ParseCase{"bare_object", std::string(kShellObject), kShell},
        ParseCase{"fenced_with_text_around", fenced(kShellObject), kShell},
        ParseCase{"fence_never_closed", "```json\n" + std::string(kShellObject) + "\n", kShell},
        ParseCase{"nothing_after_the_fence_falls_to_the_object_rule",
                  std::string(kShellObject) + "\n```json\n```", kShell},
        ParseCase{"sentences_around_an_object", "I think: " + std::string(kShellObject) + " Hope this helps!",
                  kShell},
        ParseCase{"closing_brace_before_opening_brace", "} nothing here {", std::nullopt},
        ParseCase{"fenced_bracket_in_reasoning_wins", fenced(R"({"intent": "META", "reasoning": "see [1]"})"),
                  std::nullopt},
        ParseCase{"fenced_array_after_an_object_wins", fenced(R"({"intent": "META"} [1])"), kDefaults},
        ParseCase{"fenced_array_alone", fenced(R"([{"intent": "META"}])"), kDefaults},
        ParseCase{"unfenced_object_before_array", R"([{"intent": "META"}])",
                  classification(Intent::META, 0.0F, "No reasoning provided")},
        ParseCase{"array_without_braces", "The answer is [1, 2].", kDefaults},
        ParseCase{"plain_value_trimmed_of_unicode_spaces", "\u00A0\u3000 true\n\u2029", kDefaults},
        ParseCase{"text_after_the_value", R"({"intent": "META"} and {"more": 1})", std::nullopt},
        ParseCase{"empty_answer", "", std::nullopt},
        ParseCase{"prose_only", "It is a shell request.", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Members, ParseResponseTest,
    ::testing::Values(
        ParseCase{"all_four",
                  R"({"intent":"REVIEW","confidence":1,"reasoning":"r","sub_intent":"security","x":[]})",
                  classification(Intent::REVIEW, 1.0F, "r", "security")},
        ParseCase{"none", "{}", kDefaults},
        ParseCase{"unclamped_above_one", R"({"confidence": 1.5})",
                  classification(Intent::UNKNOWN, 1.5F, "No reasoning provided")},
        ParseCase{"unclamped_negative_integer", R"({"confidence": -3})",
                  classification(Intent::UNKNOWN, -3.0F, "No reasoning provided")},
        ParseCase{
            "beyond_32_bits_is_infinite", R"({"confidence": 1e39})",
            classification(Intent::UNKNOWN, std::numeric_limits<float>::infinity(), "No reasoning provided")},
        ParseCase{"rounded_to_32_bits", R"({"confidence": 0.1})",
                  classification(Intent::UNKNOWN, 0.1F, "No reasoning provided")},
        ParseCase{"number_in_a_string", R"({"confidence": "0.9"})", kDefaults},
        ParseCase{"word_for_a_number", R"({"confidence": "high"})", kDefaults},
        ParseCase{"intent_case_insensitive_other_spelling", R"({"intent": "simplecode"})",
                  classification(Intent::SIMPLE_CODE, 0.0F, "No reasoning provided")},
        ParseCase{"intent_outside_the_eight", R"({"intent": "simple-code", "confidence": 0.6})",
                  classification(Intent::UNKNOWN, 0.6F, "No reasoning provided")},
        ParseCase{"intent_not_a_string", R"({"intent": 1, "reasoning": 2, "sub_intent": null})", kDefaults}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Asking the local LLM ----

ChatMessage message(MessageRole role, types::MessageContent::Text text) {
    ChatMessage m;
    m.role = role;
    m.content.value = std::move(text);
    return m;
}

// A chat completion whose one choice says `content`.
std::string completion(std::string_view content) {
    boost::json::object message{{"role", "assistant"}, {"content", content}};
    boost::json::object choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
    boost::json::object usage{{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}};
    boost::json::object body{{"id", "c"},    {"object", "chat.completion"},           {"created", 1},
                             {"model", "m"}, {"choices", boost::json::array{choice}}, {"usage", usage}};
    return boost::json::serialize(body);
}

class ClassifyTest : public ::testing::Test {
  protected:
    // Runs after the test's local server and classifier are gone but while logs_ still exists.
    // Members are destroyed in reverse order, so without this the log capture would go before the
    // loop had been stopped.
    void TearDown() override { loop_.stop(); }

    IntentClassifier make_classifier(std::string endpoint, std::uint64_t timeout_secs = 30) {
        config::LlmConfig config;
        config.endpoint = std::move(endpoint);
        config.timeout_secs = timeout_secs;
        auto client = llm::LlmClient::create(std::move(config), {loop_.executor()});
        // ASSERT cannot be used in a function that returns a value; gtest reports the exception as
        // a failure of the test.
        if (!client) throw std::runtime_error(client.error().text());
        return IntentClassifier(std::move(*client), config::RoutingConfig{});
    }

    IntentClassification classify_with_fallback(const IntentClassifier& classifier,
                                                const std::vector<ChatMessage>& messages) {
        // The qualification is needed: the fixture's method has the same name and would hide the
        // free function. run hands back the finished result, so the referenced classifier and
        // messages outlive the work.
        return loop_.run(intent::classify_with_fallback(classifier, messages));
    }

    // The capture also takes lines of the LLM client's target. Dropping them lets the fallback
    // tests count the pipeline's warnings alone, whereas the success test checks logs_ directly
    // and so demands silence from both.
    std::vector<LogLine> pipeline_lines() const {
        std::vector<LogLine> lines = logs_.lines();
        std::erase_if(lines, [](const LogLine& line) { return line.target != log::kPipeline; });
        return lines;
    }

    LoopThread loop_;
    LogCapture logs_{log::kPipeline, log::kLlm};
};

TEST_F(ClassifyTest, SendsOnlyTheLatestRequestInThePrompt) {
    MockServer server([](const RecordedRequest&) {
        return MockReply::full(
            200, completion(fenced(R"({"intent":"DEBUG","confidence":0.85,"reasoning":"trace"})")));
    });
    IntentClassifier classifier = make_classifier(server.url("/v1/chat/completions"));
    ChatMessage latest;
    latest.role = MessageRole::user;
    latest.content.value = types::MessageContent::Parts{
        types::TextPart{"Why does this crash?"},
        types::ImageUrlPart{{"data:image/png;base64,AA", std::nullopt}}, types::TextPart{"see the trace"}};
    const std::vector<ChatMessage> messages{
        message(MessageRole::system, "be brief"), message(MessageRole::user, "earlier question"),
        message(MessageRole::assistant, "earlier answer"), latest, message(MessageRole::tool, "tool output")};

    EXPECT_EQ(classify_with_fallback(classifier, messages), classification(Intent::DEBUG, 0.85F, "trace"));

    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const boost::json::array sent = boost::json::parse(requests.front().body).at("messages").as_array();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0], (boost::json::object{{"role", "system"}, {"content", kClassifierSystemPrompt}}));
    const std::string user_text =
        std::string(kClassifierPrompt) + "\n\nUser request:\nWhy does this crash?\nsee the trace";
    EXPECT_EQ(sent[1], (boost::json::object{{"role", "user"}, {"content", user_text}}));
    EXPECT_TRUE(logs_.lines().empty());
}

// A change to the prompt has to change these numbers as well. The lengths also shrink the room for
// the request: 872 bytes, 16 for the heading and 76 for the system prompt make 964, so a context
// of 8192 tokens leaves 8192 * 3 - 964 = 23612 bytes.
TEST_F(ClassifyTest, PromptIsTheFixedText) {
    EXPECT_EQ(kClassifierPrompt.size(), 872U);
    EXPECT_EQ(std::count(kClassifierPrompt.begin(), kClassifierPrompt.end(), '\n'), 15);
    EXPECT_TRUE(kClassifierPrompt.ends_with("Only output the JSON, nothing else."));
    EXPECT_EQ(kClassifierSystemPrompt.size(), 76U);
}

TEST_F(ClassifyTest, NothingToClassifyAsksNobody) {
    MockServer server([](const RecordedRequest&) { return MockReply::full(500, "must not be asked"); });
    IntentClassifier classifier = make_classifier(server.url("/v1/chat/completions"));
    const IntentClassification nothing = classification(Intent::UNKNOWN, 0.0F, "No user message found");

    EXPECT_EQ(classify_with_fallback(classifier, {}), nothing);
    EXPECT_EQ(classify_with_fallback(classifier, {message(MessageRole::system, "list the files")}), nothing);
    EXPECT_EQ(classify_with_fallback(
                  classifier, {message(MessageRole::user, "list the files"), message(MessageRole::user, "")}),
              nothing);
    ChatMessage no_parts;
    no_parts.content.value = types::MessageContent::Parts{};
    EXPECT_EQ(classify_with_fallback(classifier, {no_parts}), nothing);

    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(logs_.lines().empty());
}

// ---- Falling back ----

struct FallbackCase {
    const char* name;
    MockReply reply;
    std::string error_start;  // how the error text in the WARN line begins
};

// Combines the fixture's loop, client and log capture with a table of server replies, which is why
// it takes WithParamInterface and not TestWithParam.
class FallbackTest : public ClassifyTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, WarnsOnceAndUsesTheKeywords) {
    const FallbackCase& c = GetParam();
    MockServer server([&](const RecordedRequest&) { return c.reply; });
    // One second instead of the default 30 keeps the case whose server never answers short.
    IntentClassifier classifier = make_classifier(server.url("/v1/chat/completions"), 1);
    const std::vector<ChatMessage> messages{message(MessageRole::user, "how many files are in src?")};

    EXPECT_EQ(classify_with_fallback(classifier, messages), FastClassifier::classify_fast(messages));
    // A failed attempt is not repeated: one request, then the keywords.
    EXPECT_EQ(server.requests().size(), 1U);
    const std::vector<LogLine> lines = pipeline_lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_TRUE(lines[0].text.starts_with("LLM classification failed: " + c.error_start)) << lines[0].text;
    EXPECT_TRUE(lines[0].text.ends_with(", falling back to fast classifier")) << lines[0].text;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FallbackTest,
    ::testing::Values(
        FallbackCase{
            "error_status", MockReply::full(503, "loading model"),
            "LLM inference error: Request failed with status 503 Service Unavailable: loading model,"},
        FallbackCase{"not_a_completion", MockReply::full(200, "{\"choices\": 3}"),
                     "LLM inference error: Failed to parse LLM response: "},
        FallbackCase{"prose_instead_of_json", MockReply::full(200, completion("It is SHELL, I am sure.")),
                     std::string(kUnreadable)},
        FallbackCase{"brackets_and_fences",
                     MockReply::full(200, completion("```json\n{\"reasoning\": \"[x\"}\n```")),
                     std::string(kUnreadable)},
        FallbackCase{
            "no_choices",
            MockReply::full(200, R"({"id":"c","object":"o","created":1,"model":"m","choices":[],)"
                                 R"("usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})"),
            std::string(kUnreadable)},
        // Either clock may end it: the client's own (Http) or the reply-head timer (Timeout).
        FallbackCase{"never_answers", MockReply::hang(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClassifyTest, LocalLlmDownFallsBackWithTheHttpError) {
    IntentClassifier classifier = make_classifier(
        "http://127.0.0.1:" + std::to_string(quellbox::testing::refusing_port()) + "/v1/chat/completions");
    const std::vector<ChatMessage> messages{message(MessageRole::user, "how many files are in src?")};

    const IntentClassification result = classify_with_fallback(classifier, messages);
    EXPECT_EQ(result, classification(Intent::SHELL, 0.8F, "Matched shell-related keywords"));
    const std::vector<LogLine> lines = pipeline_lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].text.starts_with("LLM classification failed: HTTP request error: "))
        << lines[0].text;
}

}  // namespace
}  // namespace quellbox::intent
