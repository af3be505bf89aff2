// The non-streaming road: how it relays, counts and fails, and what it sends, on the routes called
// directly over a fake outbound client (the pipeline classifying by keywords); end to end, where the
// local LLM server classifies (or is down, or answers nonsense), on the in-process proxy between a
// test client, a mock upstream and a mock local LLM server.
#include <gtest/gtest.h>

#include "server/fake_client_routes.hpp"
#include "server/local_completion.hpp"
#include "server/model_replies.hpp"
#include "server/proxy_fixture.hpp"

namespace quellbox::testing {
namespace {

// n lines "line 1" ... "line n", each ended by `ending`.
// Lines "line from" ... "line n", each followed by ending.
std::string numbered(int n, std::string_view ending, int from = 1) {
    std::string text;
    for (int i = from; i <= n; ++i) text += "line " + std::to_string(i) + std::string(ending);
    return text;
}

// Whether the lines appear in the output in this order.
bool in_order(const std::string& output, std::initializer_list<std::string_view> lines) {
    std::size_t at = 0;
    for (std::string_view line : lines) {
        at = output.find(line, at);
        if (at == std::string::npos) return false;
    }
    return true;
}

class NonStreamRoadTest : public ProxyFixture {
  protected:
    // The local completion's bytes, checked with its "created" taken from the answer itself, which must
    // lie between `before` and now.

    // Whether the lines appear in the proxy's output in this order.
    bool logged_in_order(std::initializer_list<std::string_view> lines) {
        return in_order(proxy_->output(), lines);
    }
};

// The fixed completion, when asked for: the local model being down, nothing answers the question.
TEST_F(NonStreamRoadTest, ShellQuestionGetsTheFixedCompletionWhenTheLocalLlmIsDown) {
    start({.llm_endpoint = refusing_endpoint(), .extra_yaml = "pipeline:\n  local-fallback: fixed\n"});
    const std::uint64_t before = unix_now();
    ClientResponse response =
        post_chat(R"({"model":"m","messages":[{"role":"user","content":"how many files are in src?"}]})",
                  {{"content-type", "application/json"}, {"authorization", "Bearer t"}});
    expect_local_completion(response, before, 6);

    EXPECT_TRUE(upstream_.requests().empty()) << "a local question left the machine";
    boost::json::value s = stats();
    EXPECT_EQ(s.at("requests_processed"), 1);
    EXPECT_EQ(s.at("local").at("requests"), 1);
    EXPECT_EQ(s.at("local").at("input_tokens_estimated"), 6);
    EXPECT_EQ(s.at("remote").at("requests"), 0);
    EXPECT_EQ(boost::json::serialize(s.at("per_model")), "{}");

    ASSERT_TRUE(proxy_->wait_for_output("; local-fallback fixed"));
    EXPECT_TRUE(logged_in_order(
        {"Chat completion request: model=m, messages=1, stream=false, bypass=false",
         "Stage 1: Intent Classification", "LLM classification failed: ", ", falling back to fast classifier",
         "Pipeline completed in ", "ms, intent=SHELL, route=local_only",
         "Intent: SHELL, Route: local_only, Local: true", "Pre-executing 1 local commands",
         "Local LLM could not answer: ", "; local-fallback fixed"}))
        << proxy_->output();
    EXPECT_EQ(proxy_->output().find("Stage 2-4"), std::string::npos);
    EXPECT_EQ(proxy_->output().find("Stage 5-8"), std::string::npos);
}

TEST_F(NonStreamRoadTest, FixedCompletionEstimatesThePromptPerMessage) {
    // The local model classifies but cannot answer.
    local_replies([](const RecordedRequest& r) {
        return asks_to_classify(r) ? classified("META", 0.95) : MockReply::full(500, "no model loaded");
    });
    // UNKNOWN is listed so that a conversation without a user message (never sent to the local LLM,
    // classified UNKNOWN) is answered locally too.
    start({.extra_yaml =
               "routing:\n  local-only-intents: [\"META\", \"UNKNOWN\"]\n  remote-only-intents: []\n"
               "pipeline:\n  local-fallback: fixed\n"});
    struct Case {
        std::string name;
        std::string messages;
        std::uint64_t prompt_tokens;
    };
    const Case cases[] = {
        {"3, 4 and 10 bytes",
         R"([{"role":"system","content":"abc"},{"role":"user","content":"abcd"},)"
         R"({"role":"assistant","content":"abcdefghij"}])",
         3},
        {"no messages", "[]", 0},
        {"parts with an image",
         R"([{"role":"user","content":[{"type":"text","text":"who are you"},)"
         R"({"type":"image_url","image_url":{"url":"https://x/y.png"}},{"type":"text","text":"?"}]}])",
         3},
    };
    std::uint64_t estimated = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = unix_now();
        expect_local_completion(post_chat(R"({"model":"m","messages":)" + c.messages + "}"), before,
                                c.prompt_tokens);
        estimated += c.prompt_tokens;
    }
    EXPECT_EQ(counter("local", "requests"), std::size(cases));
    EXPECT_EQ(counter("local", "input_tokens_estimated"), estimated);
    EXPECT_TRUE(upstream_.requests().empty());
    // No commands are proposed for a META question.
    EXPECT_EQ(proxy_->output().find("Pre-executing"), std::string::npos);
}

TEST_F(NonStreamRoadTest, ForwardsTheCompressedConversationAndRelaysTheAnswer) {
    local_replies([](const RecordedRequest&) { return classified("DEBUG", 0.9); });
    const std::string answer =
        R"({"id":"up","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})";
    upstream_replies([&](const RecordedRequest&) {
        return MockReply::full(201, answer, {{"content-type", "text/plain"}, {"x-request-id", "req-42"}});
    });
    start();
    const std::string tools =
        R"([{"type":"function","function":{"name":"read","description":"d","parameters":{"type":"object"}}}])";
    const std::string body =
        R"({"model":"m","temperature":0.5,"max_tokens":100,"tools":)" + tools +
        R"(,"messages":[)"
        R"({"role":"system","content":)" +
        json_string(numbered(30, "\n")) +
        "},"
        R"({"role":"user","name":"dev","content":)" +
        json_string(numbered(35, "\r\n")) +
        "},"
        R"({"role":"assistant","content":)" +
        json_string(numbered(100, "\n")) +
        "},"
        R"({"role":"user","content":[{"type":"text","text":"why?"},{"type":"image_url","image_url":{"url":"https://x/y.png"}}]}]})";
    ClientResponse response =
        post_chat(body, {{"content-type", "application/json"}, {"authorization", "Bearer t"}});

    EXPECT_EQ(response.status, 201u);
    EXPECT_EQ(response.body, answer);
    EXPECT_EQ(response.header("content-type"), "text/plain");
    EXPECT_EQ(response.header("x-quellbox-request-id"), "req-42");
    EXPECT_FALSE(response.header("x-request-id"));

    ASSERT_EQ(upstream_.requests().size(), 1u);
    const RecordedRequest sent = upstream_.requests()[0];
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer t");
    EXPECT_EQ(
        sent.body,
        R"({"model":"m","messages":[)"
        R"({"role":"system","content":)" +
            json_string(numbered(30, "\n")) +
            "},"
            R"({"role":"user","content":)" +
            json_string("[Output truncated: 35 lines -> showing first 20 and last 10]\n" +
                        numbered(20, "\n") + numbered(35, "\n", 26)) +
            R"(,"name":"dev"},)"
            R"({"role":"assistant","content":)" +
            json_string(numbered(100, "\n")) +
            "},"
            R"({"role":"user","content":[{"type":"text","text":"why?"},{"type":"image_url","image_url":{"url":"https://x/y.png"}}]}],)"
            R"("temperature":0.5,"max_tokens":100,"tools":)" +
            tools + "}");

    // The local LLM was asked to classify, once, without the client's credentials.
    ASSERT_EQ(local_.requests().size(), 1u);
    EXPECT_FALSE(local_.requests()[0].header("authorization"));

    boost::json::value s = stats();
    EXPECT_EQ(s.at("remote").at("requests"), 1);
    EXPECT_EQ(s.at("remote").at("input_tokens"), 7);
    EXPECT_EQ(s.at("remote").at("output_tokens"), 3);
    EXPECT_EQ(s.at("local").at("requests"), 0);
    EXPECT_EQ(
        boost::json::serialize(s.at("per_model")),
        R"({"m":{"input_tokens":7,"output_tokens":3,"requests":1,"stream_requests":0,"total_tokens":10}})");

    ASSERT_TRUE(proxy_->wait_for_output("Intent: DEBUG, Route: local_then_remote, Local: false"));
    EXPECT_TRUE(logged_in_order({"Stage 1: Intent Classification",
                                 "Stage 2-4: Context Compression & Prompt Engineering",
                                 "ms, intent=DEBUG, route=local_then_remote",
                                 "Intent: DEBUG, Route: local_then_remote, Local: false"}))
        << proxy_->output();
    EXPECT_EQ(proxy_->output().find("LLM classification failed"), std::string::npos);
}

// A conversation the pipeline leaves as it is goes upstream as the client's own bytes: spacing, member
// order, number spellings and members the proxy does not know stay as written. So it goes on a remote
// route, and when a question for the local model falls back to the upstream.
TEST_F(NonStreamRoadTest, ConversationLeftAsItIsGoesUpstreamAsTheClientWroteIt) {
    struct Case {
        const char* name;
        const char* intent;
    };
    for (const Case& c : {Case{"remote_route", "DEBUG"}, Case{"local_model_fails_then_remote", "SHELL"}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> local_calls = 0;
        local_replies([&](const RecordedRequest&) {
            // The first call classifies; a second one, asked for the answer, fails.
            return local_calls++ == 0 ? classified(c.intent, 0.9) : MockReply::full(500, "down");
        });
        upstream_replies([](const RecordedRequest&) {
            return MockReply::full(200, R"({"id":"up","choices":[]})", {{"x-request-id", "req-7"}});
        });
        start();
        const std::string body =
            "{ \"messages\" : [ {\"content\":\"why does it fail?\",\"role\":\"user\"} ],\n"
            " \"model\":\"m\", \"temperature\": 1.0e0, \"x-extra\": {\"a\":[1, 2.50]} }";
        const std::size_t before = upstream_.requests().size();
        ClientResponse response = post_chat(body, {{"content-type", "application/json"}});

        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(response.header("x-quellbox-request-id"), "req-7");
        ASSERT_EQ(upstream_.requests().size(), before + 1);
        EXPECT_EQ(upstream_.requests()[before].body, body);
        EXPECT_EQ(local_calls, std::string_view(c.intent) == "SHELL" ? 2 : 1);
    }
}

struct UpstreamAnswer {
    std::string name;
    unsigned status;
    std::string body;
    bool counted;
    std::uint64_t input;
    std::uint64_t output;
    std::string content_type;  // as the upstream names it; none: application/json
};

class UpstreamAnswerTest : public ::testing::TestWithParam<UpstreamAnswer> {};

TEST_P(UpstreamAnswerTest, IsRelayedAndCountedWhenJson) {
    const UpstreamAnswer& c = GetParam();
    FakeClientRoutes routes;
    http::Headers headers;
    if (!c.content_type.empty()) headers.add("content-type", c.content_type);
    routes.client().answer(FakeAnswer::whole(c.status, c.body, headers));
    RouteAnswer response = routes.post_chat(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("content-type"), c.content_type.empty() ? "application/json" : c.content_type);
    EXPECT_FALSE(response.header("x-quellbox-request-id"));
    boost::json::value s = routes.stats();
    EXPECT_EQ(s.at("remote").at("requests"), c.counted ? 1 : 0);
    EXPECT_EQ(s.at("remote").at("input_tokens"), c.input);
    EXPECT_EQ(s.at("remote").at("output_tokens"), c.output);
    EXPECT_EQ(s.at("local").at("requests"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UpstreamAnswerTest,
    ::testing::Values(UpstreamAnswer{"TooManyRequestsWithoutUsage", 429,
                                     R"({"error":{"message":"slow down"}})", true, 0, 0},
                      UpstreamAnswer{"ServerErrorWithUsage", 500,
                                     R"({"usage":{"prompt_tokens":4,"completion_tokens":2}})", true, 4, 2},
                      UpstreamAnswer{"NotJson", 200, "<html>gateway</html>", false, 0, 0},
                      UpstreamAnswer{"UnusableUsage", 200,
                                     R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})", true, 0, 0},
                      UpstreamAnswer{"ErrorPage", 502, "<html><body>Bad gateway</body></html>", false, 0, 0,
                                     "text/html; charset=utf-8"},
                      UpstreamAnswer{"JsonWithCharset", 200,
                                     R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})", true, 1, 1,
                                     "application/json; charset=utf-8"}),
    [](const ::testing::TestParamInfo<UpstreamAnswer>& info) { return info.param.name; });

// A shortened message loses lines of its text, nothing else: its images, audio and files go on after
// the shortened text, in their order; a message within the limit goes as it came.
TEST(NonStreamRoadLogicTest, ShortenedMessagesKeepWhatIsNotText) {
    FakeClientRoutes routes({.extra_yaml = "text-compression:\n  keep-last-lines: 0\n"});
    const std::string image =
        R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA","detail":"low"}})";
    const std::string audio = R"({"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}})";
    const std::string long_parts = R"([{"type":"text","text":)" + json_string(numbered(25, "\n")) + "}," +
                                   image + R"(,{"type":"text","text":"and this"},)" + audio + "]";
    const std::string short_parts =
        R"([{"type":"text","text":"why?","cache_control":{"type":"ephemeral"}},)" + image + "]";
    RouteAnswer response =
        routes.post_chat(R"({"model":"m","messages":[{"role":"user","content":)" + long_parts +
                         R"(,"name":"dev"},{"role":"user","content":)" + short_parts + "}]}");
    ASSERT_EQ(response.status, 200u) << response.body;
    const auto calls = routes.client().calls();
    ASSERT_EQ(calls.size(), 1u);
    // Joined, the two text parts make 27 lines: 25, an empty one where they meet, and "and this".
    EXPECT_EQ(calls[0].body,
              R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":)" +
                  json_string("[Output truncated: 27 lines -> showing first 20]\n" + numbered(20, "\n")) +
                  "}," + image + "," + audio + R"(],"name":"dev"},{"role":"user","content":)" + short_parts +
                  "}]}");
}

TEST(NonStreamRoadLogicTest, ConnectFailureLogsTheSizeOfTheCompressedMessages) {
    FakeClientRoutes routes;
    routes.client().answer(
        [](const http::OutboundRequest& call) { return FakeAnswer::failing(connect_failure(call.url)); });
    // 40 lines of 10 bytes: cut to the marker line and 20 + 10 lines of 10 bytes.
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += std::string(9, 'y') + "\n";
    RouteAnswer response = routes.post_chat(
        R"({"model":"m","messages":[{"role":"system","content":"abc"},{"role":"user","content":)" +
        json_string(lines) + "}]}");
    EXPECT_EQ(response.status, 502u);
    const std::string expected =
        R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )";
    EXPECT_EQ(response.body.substr(0, expected.size()), expected) << response.body;
    const std::size_t sent =
        3 + std::string("[Output truncated: 40 lines -> showing first 20 and last 10]\n").size() + 30 * 10;
    EXPECT_TRUE(in_order(routes.output(),
                         {"Non-stream connect failed (model=m elapsed=",
                          "s body_bytes=~" + std::to_string(sent) + " connect=true timeout=false): "}))
        << routes.output();
    boost::json::value s = routes.stats();
    EXPECT_EQ(s.at("remote").at("requests"), 0);
    EXPECT_EQ(s.at("local").at("requests"), 0);
}

// With the local LLM down, or answering nonsense: the rows of one such proxy share it.
class ContentShapeTest : public NonStreamRoadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ContentShapeTest, AnyContentShapeGetsARouteAndAnAnswer) {
    upstream_replies([](const RecordedRequest&) { return MockReply::full(200, "{}"); });
    const bool llm_down = GetParam();
    local_replies([](const RecordedRequest&) { return local_says("I think this is a SHELL thing."); });
    // The fixed completion answers what the local model cannot, so that a local route shows.
    const std::string fixed = "pipeline:\n  local-fallback: fixed\n";
    if (llm_down) {
        start({.llm_endpoint = refusing_endpoint(), .extra_yaml = fixed});
    } else {
        start({.extra_yaml = fixed});
    }
    struct Case {
        std::string name;
        std::string messages;
        unsigned status;
        bool local;
        std::string upstream_sees;  // a piece of the body the upstream receives, for forwarded ones
    };
    const std::string image = R"({"type":"image_url","image_url":{"url":"https://x/screenshot.png"}})";
    const Case cases[] = {
        {"empty list", "[]", 200, false, R"("messages":[])"},
        {"empty text", R"([{"role":"user","content":""}])", 200, false, R"("content":"")"},
        {"no user message", R"([{"role":"system","content":"list the files"}])", 200, false,
         R"({"role":"system","content":"list the files"})"},
        {"parts only",
         R"([{"role":"user","content":[{"type":"text","text":"list the files"},)" + image + "]}]", 200, true,
         ""},
        {"images only", R"([{"role":"user","content":[)" + image + "]}]", 200, false,
         R"({"role":"user","content":[)" + image + "]}"},
        {"no parts", R"([{"role":"user","content":[]}])", 200, false, R"({"role":"user","content":[]})"},
        {"huge single line", R"([{"role":"user","content":")" + std::string(1500000, 'a') + R"("}])", 200,
         false, std::string(1000, 'a')},
        {"many CRLF lines", R"([{"role":"user","content":)" + json_string(numbered(5000, "\r\n")) + "}]", 200,
         false, R"("[Output truncated: 5000 lines -> showing first 20 and last 10]\nline 1\n)"},
        {"lone carriage returns", R"([{"role":"user","content":"a\rb\rc\r"}])", 200, false, R"("a\rb\rc\r")"},
        {"shell words after CRLF", R"([{"role":"user","content":"hello\r\nlist the files\r\n"}])", 200, true,
         ""},
        {"lone surrogate escape", R"([{"role":"user","content":"\ud800"}])", 400, false, ""},
        {"invalid UTF-8", "[{\"role\":\"user\",\"content\":\"\xff\xfe\"}]", 400, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t upstream_before = upstream_.requests().size();
        const std::uint64_t local_before = counter("local", "requests");
        ClientResponse response = post_chat(R"({"model":"m","messages":)" + c.messages + "}");
        EXPECT_EQ(response.status, c.status) << response.body.substr(0, 200);
        EXPECT_EQ(counter("local", "requests"), local_before + (c.local ? 1 : 0));
        const bool forwarded = c.status == 200 && !c.local;
        ASSERT_EQ(upstream_.requests().size(), upstream_before + (forwarded ? 1 : 0));
        if (forwarded) {
            EXPECT_NE(upstream_.requests().back().body.find(c.upstream_sees), std::string::npos)
                << upstream_.requests().back().body.substr(0, 300);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LocalLlm, ContentShapeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Down" : "AnsweringNonsense";
                         });

}  // namespace
}  // namespace quellbox::testing
