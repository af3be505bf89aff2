#include "llm/llm_client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <ostream>

#include "llm/local_model_health.hpp"
#include "log/log.hpp"
#include "runtime/deadline.hpp"
#include "support/case_name.hpp"
#include "support/log_capture.hpp"
#include "support/loop_thread.hpp"
#include "support/mock_server.hpp"

namespace quellbox::llm {
namespace {

using namespace std::chrono_literals;
using error::ErrorKind;
using quellbox::testing::Gate;
using quellbox::testing::LogCapture;
using quellbox::testing::LogLine;
using quellbox::testing::LoopThread;
using quellbox::testing::MockPiece;
using quellbox::testing::MockReply;
using quellbox::testing::MockServer;
using quellbox::testing::RecordedRequest;
using types::ChatMessage;
using types::MessageRole;

using CallResult = error::Result<types::ChatCompletionResponse>;

using quellbox::testing::PrintTo;

// The backslashes sit in a raw string, so they are JSON escapes: once parsed, the content is a
// fenced block with real newlines and with brackets inside a quoted string. The client has to hand
// it back unchanged.
constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":7,"model":"local",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"```json\n[{\"intent\": \"}]]\"}]\n```"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})";

ChatMessage user_message(std::string text) {
    ChatMessage message;
    message.role = MessageRole::user;
    message.content.value = std::move(text);
    return message;
}

LogLine llm_error(std::string text) { return {std::string(log::kLlm), spdlog::level::err, std::move(text)}; }

std::string refusing_endpoint() {
    return "http://127.0.0.1:" + std::to_string(quellbox::testing::refusing_port()) + "/v1";
}

// A client on one loop of the runtime, pointed at a mock local LLM server.
class LlmClientTest : public ::testing::Test {
  protected:
    // Stops the loop while logs_ still exists. Members are destroyed in reverse order, so without
    // this logs_ would go before loop_.
    void TearDown() override { loop_.stop(); }

    // With a null health the client still keeps track of a server that is down, and names it by
    // its endpoint in the log.
    LlmClient make_client(std::string endpoint, std::uint64_t timeout_secs = 30,
                          std::shared_ptr<LocalModelHealth> health = nullptr) {
        config::LlmConfig config;
        config.endpoint = std::move(endpoint);
        config.timeout_secs = timeout_secs;
        auto client = LlmClient::create(std::move(config), {loop_.executor()}, std::move(health));
        // Throws because the ASSERT macros need a void function; GoogleTest reports the exception
        // as a failure of the running test.
        if (!client) throw std::runtime_error(client.error().text());
        return std::move(*client);
    }

    CallResult call(const LlmClient& client, std::optional<std::string> system_prompt = std::nullopt,
                    std::optional<std::vector<types::Tool>> tools = std::nullopt) {
        std::vector<ChatMessage> messages{user_message("how many files?")};
        return loop_.run(
            client.chat_completion(std::move(messages), std::move(system_prompt), std::move(tools)));
    }

    LoopThread loop_;
    LogCapture logs_{log::kLlm};
};

// ---- The request sent ----

struct RequestCase {
    const char* name;
    std::optional<std::string> system_prompt;
    bool with_tools;
    std::vector<std::string> keys;   // the body's members, in order
    std::vector<std::string> roles;  // of "messages"
};

class LlmRequestTest : public LlmClientTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(LlmRequestTest, SendsTheSamplingSettingsAndNeverALimit) {
    const RequestCase& c = GetParam();
    MockServer server([](const RecordedRequest&) { return MockReply::full(200, std::string(kCompletion)); });
    LlmClient client = make_client(server.url("/v1/chat/completions"));

    std::optional<std::vector<types::Tool>> tools;
    if (c.with_tools)
        tools = std::vector<types::Tool>{{"function", {"ls", "lists", types::JsonValue::object({})}}};
    CallResult result = call(client, c.system_prompt, tools);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->choices.at(0).message.content.text_content(), "```json\n[{\"intent\": \"}]]\"}]\n```");

    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const RecordedRequest& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_FALSE(request.header("authorization").has_value());

    const boost::json::object body = boost::json::parse(request.body).as_object();
    std::vector<std::string> keys;
    for (const auto& member : body) keys.emplace_back(member.key());
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(body.at("model").as_string(), config::LlmConfig{}.model);
    EXPECT_FLOAT_EQ(static_cast<float>(body.at("temperature").as_double()), 0.1F);
    EXPECT_FLOAT_EQ(static_cast<float>(body.at("top_p").as_double()), 0.9F);
    EXPECT_EQ(body.at("stream"), false);
    std::vector<std::string> roles;
    for (const auto& message : body.at("messages").as_array())
        roles.emplace_back(message.at("role").as_string());
    EXPECT_EQ(roles, c.roles);
    const auto& messages = body.at("messages").as_array();
    if (c.system_prompt) {
        EXPECT_EQ(messages.front().at("content").as_string(), *c.system_prompt);
    }
    EXPECT_EQ(messages.back().at("content"), "how many files?");
    if (c.with_tools) {
        EXPECT_EQ(body.at("tools").at(0).at("function").at("name"), "ls");
    }
    EXPECT_TRUE(logs_.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, LlmRequestTest,
    ::testing::Values(RequestCase{"system_prompt_first",
                                  "Answer in JSON.",
                                  false,
                                  {"model", "messages", "temperature", "top_p", "stream"},
                                  {"system", "user"}},
                      RequestCase{"messages_unchanged_without_system_prompt",
                                  std::nullopt,
                                  false,
                                  {"model", "messages", "temperature", "top_p", "stream"},
                                  {"user"}},
                      RequestCase{"tools_only_when_given",
                                  std::nullopt,
                                  true,
                                  {"model", "messages", "temperature", "top_p", "stream", "tools"},
                                  {"user"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Answers that are not a usable reply ----

struct AnswerCase {
    const char* name;
    MockReply reply;
    ErrorKind kind;
    std::string text;                   // the error's full text
    std::optional<std::string> logged;  // the one ERROR line, if any
};

class LlmAnswerTest : public LlmClientTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(LlmAnswerTest, FailsWithItsKindTextAndLogLine) {
    const AnswerCase& c = GetParam();
    MockServer server([&](const RecordedRequest&) { return c.reply; });
    LlmClient client = make_client(server.url("/v1/chat/completions"));

    CallResult result = call(client, "system");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().text(), c.text);
    // Stays empty when no line is expected, so an error that should be silent fails the test if it
    // logs.
    std::vector<LogLine> expected;
    if (c.logged) expected.push_back(llm_error(*c.logged));
    EXPECT_EQ(logs_.lines(), expected);
}

using H = quellbox::testing::HeaderList;

AnswerCase status_case(const char* name, unsigned status, std::string body, H headers,
                       std::string status_text, std::string text) {
    return {name, MockReply::full(status, std::move(body), std::move(headers)), ErrorKind::Llm,
            "LLM inference error: Request failed with status " + status_text + ": " + text,
            "LLM request failed: " + status_text + " - " + text};
}

AnswerCase unreadable_case(const char* name, MockReply reply, std::string detail) {
    return {name, std::move(reply), ErrorKind::Llm,
            "LLM inference error: Failed to parse LLM response: " + detail, std::nullopt};
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, LlmAnswerTest,
    ::testing::Values(
        status_case("plain_text_500", 500, "model overloaded", {{"content-type", "text/plain"}},
                    "500 Internal Server Error", "model overloaded"),
        status_case("empty_404", 404, "", {}, "404 Not Found", ""),
        status_case("phrase_from_the_code_not_the_server", 502, "x", {}, "502 Bad Gateway", "x"),
        status_case("unregistered_status_is_the_bare_code", 520, "odd", {}, "520", "odd"),
        status_case("latin1_declared", 503, "caf\xE9", {{"Content-Type", "text/plain; charset=ISO-8859-1"}},
                    "503 Service Unavailable", "caf\u00E9"),
        status_case("quoted_charset_among_parameters", 500, "\x82\xA0",
                    {{"content-type", "text/plain; format=flowed; Charset=\"Shift_JIS\""}},
                    "500 Internal Server Error", "\u3042"),
        status_case("utf16le_mark_beats_declared_latin1", 500, std::string("\xFF\xFEo\0k\0", 6),
                    {{"content-type", "text/plain; charset=iso-8859-1"}}, "500 Internal Server Error", "ok"),
        status_case("utf16be_mark_without_charset", 400, std::string("\xFE\xFF\0\xE9", 4), {},
                    "400 Bad Request", "\u00E9"),
        status_case("utf8_mark_removed_and_beats_declared", 500, "\xEF\xBB\xBF\xC3\xA9",
                    {{"content-type", "text/plain; charset=windows-1252"}}, "500 Internal Server Error",
                    "\u00E9"),
        status_case("bad_utf8_becomes_replacement", 500, "a\xC3 b\xFF", {}, "500 Internal Server Error",
                    "a\uFFFD b\uFFFD"),
        status_case("unknown_charset_reads_as_utf8", 500, "caf\xC3\xA9",
                    {{"content-type", "text/plain; charset=klingon"}}, "500 Internal Server Error",
                    "caf\u00E9"),
        status_case("empty_charset_reads_as_utf8", 500, "caf\xC3\xA9",
                    {{"content-type", "text/plain; charset="}}, "500 Internal Server Error", "caf\u00E9")),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Unreadable, LlmAnswerTest,
    ::testing::Values(
        unreadable_case("garbage", MockReply::full(200, "<html>busy</html>"), "error decoding response body"),
        unreadable_case("missing_members", MockReply::full(200, R"({"id":"c1","object":"chat.completion"})"),
                        "error decoding response body"),
        unreadable_case(
            "choices_of_the_wrong_shape",
            MockReply::full(200, R"({"id":"c","object":"o","created":1,"model":"m","choices":[[]],)"
                                 R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"),
            "error decoding response body"),
        unreadable_case("empty_2xx", MockReply::full(204, ""), "error decoding response body"),
        unreadable_case("reset_inside_the_body", MockReply::reset(std::string(kCompletion), 10),
                        "error reading a body from connection"),
        unreadable_case("larger_than_any_reply", MockReply::full(200, std::string((16U << 20) + 1, ' ')),
                        "response body larger than 16777216 bytes")),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Transport failures and time-outs ----

TEST_F(LlmClientTest, NothingListeningFailsAtOnceAsHttp) {
    const std::string endpoint = refusing_endpoint();
    LlmClient client = make_client(endpoint);
    CallResult result = call(client);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), ErrorKind::Http);
    const auto& failure = std::get<error::HttpFailure>(result.error().payload());
    EXPECT_TRUE(failure.connect);
    EXPECT_EQ(result.error().text(), "HTTP request error: " + failure.message);
    // Two lines in this order: the failure of the call, then the notice that the server is down.
    // 2000ms is the wait that applies when no health object is passed.
    EXPECT_EQ(logs_.lines(),
              (std::vector{llm_error("LLM request error: " + failure.message),
                           LogLine{std::string(log::kLlm), spdlog::level::warn,
                                   "Local LLM at " + endpoint + " is down (" + failure.message +
                                       "); not called again for 2000ms after each failed connect"}}));
}

// A refused connect is remembered: the next call fails at once, without trying, and says nothing more.
TEST_F(LlmClientTest, ServerKnownToBeDownIsNotCalledAgainUntilTheRecheckTime) {
    auto health = std::make_shared<LocalModelHealth>("local", std::chrono::hours(1));
    LlmClient client = make_client(refusing_endpoint(), 30, health);
    ASSERT_FALSE(call(client).has_value());
    const std::size_t lines = logs_.lines().size();

    CallResult again = call(client);
    ASSERT_FALSE(again.has_value());
    ASSERT_EQ(again.error().kind(), ErrorKind::Http);
    EXPECT_EQ(again.error().text(),
              "HTTP request error: not called: its last connect failed less than 3600000ms ago");
    EXPECT_TRUE(std::get<error::HttpFailure>(again.error().payload()).connect);
    EXPECT_EQ(logs_.lines().size(), lines);
}

// Down and back, each said once: a refused call marks the server down; once the recheck time has
// passed a call goes out, reaches a server, and the server is back.
TEST_F(LlmClientTest, ServerThatAnswersAgainIsBackWithOneLine) {
    // With a wait of zero no call is skipped, so the test needs no sleep.
    auto health = std::make_shared<LocalModelHealth>("local", std::chrono::milliseconds(0));
    LlmClient down = make_client(refusing_endpoint(), 30, health);
    ASSERT_FALSE(call(down).has_value());
    ASSERT_FALSE(call(down).has_value()) << "with no recheck time, the call went out and failed again";

    MockServer server([](const RecordedRequest&) { return MockReply::full(200, std::string(kCompletion)); });
    // A second client on the same health object, as the two need different endpoints: the down
    // state is set at the refusing port and cleared through the mock server.
    LlmClient up = make_client(server.url("/v1/chat/completions"), 30, health);
    ASSERT_TRUE(call(up).has_value());
    ASSERT_TRUE(call(up).has_value());

    std::vector<std::string> said;
    for (const LogLine& line : logs_.lines()) {
        // Each failed call writes an ERROR line, so those are left out. Cutting at " (" drops the
        // detail; a line without it is kept whole, since substr accepts npos.
        if (line.level != spdlog::level::err) said.push_back(line.text.substr(0, line.text.find(" (")));
    }
    EXPECT_EQ(said, (std::vector<std::string>{"Local LLM at local is down", "Local LLM at local is back"}));
}

// The list of executors is empty; create reports that as an error value and does not throw.
TEST_F(LlmClientTest, ClientThatCannotBeBuiltIsAConfigurationError) {
    auto client = LlmClient::create(config::LlmConfig{}, {});
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind(), ErrorKind::Config);
    const auto& failure = std::get<error::ConfigError>(client.error().payload());
    EXPECT_EQ(failure.kind(), error::ConfigError::Kind::Validation);
    EXPECT_TRUE(client.error().text().starts_with("Configuration error: Invalid configuration: "))
        << client.error().text();
}

// make_client would throw if create refused the empty endpoint, so the bad value only shows up
// with each call, as an Http error.
TEST_F(LlmClientTest, EndpointThatIsNoUrlIsAcceptedButEveryCallFails) {
    LlmClient client = make_client("");
    for (int i = 0; i < 2; ++i) {
        CallResult result = call(client);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ErrorKind::Http);
    }
    EXPECT_EQ(logs_.lines().size(), 2U);
}

// Both clocks run for timeout-secs from the moment the request is issued; the client's own started
// first and is looked at first, so the call ends as the client's time-out.
TEST_F(LlmClientTest, ServerThatNeverAnswersEndsThroughTheClientsOwnTimeout) {
    MockServer server([](const RecordedRequest&) { return MockReply::hang(); });
    LlmClient client = make_client(server.url("/v1/chat/completions"), 1);

    CallResult result = call(client);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), ErrorKind::Http) << result.error().text();
    const auto& failure = std::get<error::HttpFailure>(result.error().payload());
    EXPECT_TRUE(failure.timeout);
    // One ERROR line and no WARN: a time-out does not mark the server as down, as a failed connect
    // does.
    EXPECT_EQ(logs_.lines(), std::vector{llm_error("LLM request error: " + failure.message)});
    EXPECT_TRUE(server.wait_for_closed_by_client(1));
}

// The head has arrived, so the stall counts as an unreadable reply: kind Llm, not Http, and
// nothing logged. The one-second limit thus covers the body as well as the wait for the head.
TEST_F(LlmClientTest, BodyThatStallsAfterTheHeadEndsWithinTheTimeout) {
    auto gate = std::make_shared<Gate>();  // never opened
    MockServer server([&](const RecordedRequest&) {
        return MockReply::gated_stream(gate, {MockPiece{"{\"id\":"}, MockPiece{"\"c1\"}", 0ms, true}});
    });
    LlmClient client = make_client(server.url("/v1/chat/completions"), 1);

    CallResult result = call(client);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Llm);
    EXPECT_TRUE(result.error().text().starts_with("LLM inference error: Failed to parse LLM response: "))
        << result.error().text();
    EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(LlmClientTest, AbandonedCallReleasesItsRequest) {
    MockServer server([](const RecordedRequest&) { return MockReply::hang(); });
    LlmClient client = make_client(server.url("/v1/chat/completions"));

    auto abandon = [&]() -> runtime::Task<bool> {
        std::vector<ChatMessage> messages{user_message("hello")};
        auto chat = [&]() -> runtime::Task<void> {
            co_await client.chat_completion(std::move(messages), std::nullopt, std::nullopt);
        };
        co_return co_await runtime::finish_within(chat(), 200ms);
    };
    EXPECT_FALSE(loop_.run(abandon()));
    EXPECT_TRUE(server.wait_for_closed_by_client(1));
    EXPECT_TRUE(logs_.lines().empty());
}

// The calls run one after the other, so the first connection is free again when the copy needs
// one. Two requests over one accepted connection show that the pool belongs to both; separate
// pools would open two.
TEST_F(LlmClientTest, CopiesShareOneConnectionPool) {
    MockServer server([](const RecordedRequest&) { return MockReply::full(200, std::string(kCompletion)); });
    LlmClient first = make_client(server.url("/v1/chat/completions"));
    LlmClient second = first;

    ASSERT_TRUE(call(first).has_value());
    ASSERT_TRUE(call(second).has_value());
    EXPECT_EQ(server.requests().size(), 2U);
    EXPECT_EQ(server.connections_accepted(), 1U);
}

}  // namespace
}  // namespace quellbox::llm
