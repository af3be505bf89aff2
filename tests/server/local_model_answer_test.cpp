// Requests the pipeline routes local_only, end to end: the in-process proxy between a test client, a mock
// upstream and a mock local LLM server that classifies and answers (in JSON and in events), or is down.
// Whole and streamed requests. How each fallback mode meets each way a local server fails to answer
// (too slow, an error status, answers that are no chat completion or no event stream, a body cut off)
// runs on the routes over a fake outbound client.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "server/fake_client_routes.hpp"
#include "server/local_completion.hpp"
#include "server/model_replies.hpp"
#include "server/proxy_fixture.hpp"

namespace quellbox::testing {
namespace {

constexpr std::string_view kAnswer =
    R"({"id":"l1","object":"chat.completion","created":5,"model":"local-model","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"There are 42 files."},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":11,"completion_tokens":5,"total_tokens":16}})";
constexpr std::string_view kUpstreamAnswer =
    R"({"id":"up","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})";

// The second event carries the usage: its 12 prompt tokens are what the streamed test expects in
// the local counter, not the estimate of 8.
const std::vector<std::string> kLocalEvents = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"42 files\"}}]}\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n\n",
    "data: [DONE]\n\n",
};
const std::vector<std::string> kUpstreamEvents = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"remote\"}}]}\n\n",
    "data: [DONE]\n\n",
};

// Each string becomes one piece of the streamed body. The content type is given here because a
// fallback cause quotes it when these events answer a whole request.
MockReply events(const std::vector<std::string>& parts) {
    std::vector<MockPiece> pieces;
    for (const std::string& part : parts) pieces.push_back({part});
    return MockReply::stream(std::move(pieces), true, {{"content-type", "text/event-stream"}});
}

// A shell question with members the local model must receive as sent; streamed when asked.
std::string shell_question(bool stream = false, std::string_view content = "how many files are in src?") {
    return R"({"model":"gpt-x","temperature":0.3,)" + std::string(stream ? R"("stream":true,)" : "") +
           R"("messages":[{"role":"system","content":"be brief"},{"role":"user","content":)" +
           json_string(content) + "}]}";
}

// The credentials are there to be followed: the upstream must receive them, the local model must
// not.
const HeaderList kClientHeaders = {{"content-type", "application/json"}, {"authorization", "Bearer secret"}};

template <class Response>
void expect_labelled(const Response& response, std::string_view route, std::string_view intent,
                     std::optional<std::string_view> fallback) {
    EXPECT_EQ(response.header("x-quellbox-route"), route);
    EXPECT_EQ(response.header("x-quellbox-intent"), intent);
    EXPECT_EQ(response.header("x-quellbox-fallback"), fallback);
}

// What a fallback is judged by, wherever the request ran.
struct SentCall {
    std::optional<std::string> authorization;
    std::string body;

    SentCall(std::optional<std::string_view> authorization, std::string body)
        : authorization(authorization ? std::optional<std::string>(*authorization) : std::nullopt),
          body(std::move(body)) {}
};
struct FallbackView {
    std::vector<SentCall> upstream_calls;
    std::function<std::uint64_t(std::string_view section, std::string_view name)> counter;
    std::function<std::optional<std::string>(std::string_view needle)> wait_for_line;
    std::function<std::string()> output;
};

// What the client gets for the nth shell question when the local model failed with `cause`, and the
// WARN line that names it (looked for when the cause is new to the log).
template <class Response>
void expect_fallback(const Response& response, const std::string& mode, std::string_view cause,
                     std::uint64_t before, std::size_t nth, const FallbackView& view, bool new_cause = true) {
    if (mode == "remote") {
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(response.body, kUpstreamAnswer);
        expect_labelled(response, "remote_only", "SHELL", "remote");
        ASSERT_EQ(view.upstream_calls.size(), nth);
        const SentCall& sent = view.upstream_calls.back();
        EXPECT_EQ(sent.authorization, "Bearer secret");
        EXPECT_NE(sent.body.find(R"("model":"gpt-x")"), std::string::npos) << sent.body;
        EXPECT_EQ(view.counter("remote", "requests"), nth);
        EXPECT_EQ(view.counter("local", "requests"), 0u);
    } else if (mode == "error") {
        EXPECT_EQ(response.status, 503u);
        EXPECT_EQ(response.header("content-type"), "application/json");
        const std::string prefix =
            R"({"error":{"code":"LLM_ERROR","message":"LLM inference error: Local LLM could not answer: )";
        EXPECT_EQ(response.body.substr(0, prefix.size()), prefix) << response.body;
        EXPECT_NE(response.body.find(cause), std::string::npos) << response.body;
        expect_labelled(response, "local_only", "SHELL", "error");
        EXPECT_TRUE(view.upstream_calls.empty()) << "a request left the machine";
        EXPECT_EQ(view.counter("local", "requests"), 0u);
    } else {
        // "be brief" and the question: 8 / 4 + 26 / 4 estimated prompt tokens.
        expect_local_completion(response, before, 8);
        expect_labelled(response, "local_only", "SHELL", "fixed");
        EXPECT_TRUE(view.upstream_calls.empty());
        EXPECT_EQ(view.counter("local", "requests"), nth);
        EXPECT_EQ(view.counter("local", "input_tokens_estimated"), 8 * nth);
    }
    if (!new_cause) return;
    const std::string warned = "Local LLM could not answer: ";
    const std::optional<std::string> line =
        view.wait_for_line(std::string(cause) + "; local-fallback " + mode);
    ASSERT_TRUE(line) << view.output();
    EXPECT_NE(line->find("WARN"), std::string::npos) << *line;
    EXPECT_NE(line->find(warned), std::string::npos) << *line;
}

class LocalModelAnswerTest : public ProxyFixture {
  protected:
    // The local model classifies every question SHELL and answers with `answer`.
    void local_answers_with(MockReply answer) {
        local_replies([answer](const RecordedRequest& r) {
            return asks_to_classify(r) ? classified("SHELL") : answer;
        });
    }

    // The settings are put under the section as they are, so the caller brings the two-space
    // indent and the final line feed of each line.
    std::string pipeline_yaml(std::string_view settings) { return "pipeline:\n" + std::string(settings); }

    // Uses a connection of its own. When the exchange fails, the test is marked failed and an
    // empty text comes back, so the searches that follow fail too instead of reading an empty
    // optional.
    std::string metrics() {
        TestClient client(proxy_->port());
        auto response = client.exchange({.method = "GET", .target = "/metrics"});
        EXPECT_TRUE(response && response->status == 200);
        return response ? response->body : "";
    }

    // The requests the local model was asked to answer (not to classify).
    std::vector<RecordedRequest> answer_calls() {
        // Filters a copy of what the mock recorded, in the order of arrival, so back() on the
        // result is the latest answer call.
        std::vector<RecordedRequest> calls;
        for (const RecordedRequest& r : local_.requests()) {
            if (!asks_to_classify(r)) calls.push_back(r);
        }
        return calls;
    }

    // The client's request, as the local model must see it: every member as sent, the model renamed.
    static void expect_sent_as_received(const RecordedRequest& call, const std::string& client_body) {
        // Both bodies are compared as parsed JSON: spacing and member order may differ, but an
        // added, lost or changed member fails.
        boost::json::value expected = boost::json::parse(client_body);
        expected.as_object()["model"] = kLocalModel;
        boost::json::value sent = boost::json::parse(call.body);
        // For a stream the proxy adds stream_options, which the client did not send. It is checked
        // for its exact value and then erased, so that the comparison below still covers
        // everything else.
        if (expected.as_object().contains("stream")) {
            EXPECT_EQ(sent.as_object().at("stream_options"), boost::json::parse(R"({"include_usage":true})"));
            sent.as_object().erase("stream_options");
        }
        EXPECT_EQ(sent, expected) << call.body;
        EXPECT_EQ(call.target, "/v1/chat/completions");
        EXPECT_FALSE(call.header("authorization")) << "the client's credentials reached the local model";
    }
};

// ---- Answers of the local model ----

TEST_F(LocalModelAnswerTest, ShellQuestionIsAnsweredByTheLocalModelAndCountedAsLocal) {
    struct Case {
        std::string name;
        std::string answer;
        std::uint64_t prompt_tokens;  // the answer's, or the estimate: 8 / 4 + 26 / 4
    };
    const std::string without_usage =
        R"({"id":"l2","object":"chat.completion","created":5,"model":"local-model","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"42"},"finish_reason":"stop"}]})";
    const Case cases[] = {{"usage of the answer", std::string(kAnswer), 11},
                          {"no usage: estimated", without_usage, 8}};
    std::size_t index = 0;
    local_replies([&](const RecordedRequest& r) {
        return asks_to_classify(r) ? classified("SHELL") : MockReply::full(200, cases[index].answer);
    });
    start();
    std::uint64_t estimated = 0;
    for (; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        ClientResponse response = post_chat(shell_question(), kClientHeaders);
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(response.body, c.answer);
        EXPECT_EQ(response.header("content-type"), "application/json");
        expect_labelled(response, "local_only", "SHELL", std::nullopt);
        ASSERT_EQ(answer_calls().size(), index + 1);
        expect_sent_as_received(answer_calls().back(), shell_question());
        estimated += c.prompt_tokens;
        EXPECT_EQ(counter("local", "requests"), index + 1);
        EXPECT_EQ(counter("local", "input_tokens_estimated"), estimated);
    }
    EXPECT_TRUE(upstream_.requests().empty()) << "a local question left the machine";
    EXPECT_EQ(counter("remote", "requests"), 0u);
    EXPECT_EQ(boost::json::serialize(stats().at("per_model")), "{}");
    EXPECT_NE(metrics().find("quellbox_local_answers_total{source=\"model\"} 2\n"), std::string::npos);
    // The prompt the upstream was spared, estimated from the messages for both answers.
    EXPECT_NE(metrics().find("quellbox_saved_tokens_estimated_total{source=\"local_answers\"} 16\n"),
              std::string::npos);
    EXPECT_TRUE(proxy_->wait_for_output("Pre-executing 1 local commands"));
    EXPECT_EQ(proxy_->output().find("Local LLM could not answer"), std::string::npos);
}

// With the keyword classifier the local model is asked only to answer, never to classify.
TEST_F(LocalModelAnswerTest, KeywordClassifierMakesNoClassificationCall) {
    // Everything is answered with a completion, whatever was asked, so an unwanted classification
    // call would show up in the request count instead of failing unseen.
    local_replies([](const RecordedRequest&) { return MockReply::full(200, std::string(kAnswer)); });
    start({.extra_yaml = pipeline_yaml("  classifier: keywords\n")});
    ClientResponse response = post_chat(shell_question(), kClientHeaders);
    EXPECT_EQ(response.body, kAnswer);
    expect_labelled(response, "local_only", "SHELL", std::nullopt);
    // Ends the test unless exactly one call was made, which also makes the index 0 below valid.
    ASSERT_EQ(local_.requests().size(), 1u);
    EXPECT_FALSE(asks_to_classify(local_.requests()[0]));
    EXPECT_EQ(proxy_->output().find("LLM classification failed"), std::string::npos);
}

// ---- When the local model cannot answer ----

struct FallbackCase {
    std::string name;
    std::string mode;
};

// Each fault of the local model's answer under each fallback mode, on the routes over a fake client:
// the pipeline's keywords route the shell question local_only, and its answer call fails.
struct Fault {
    std::string name;
    FakeAnswer (*answer)(const std::string& url);  // the local model's answer to the answer call
    std::string cause;                             // in the WARN line and the 503 body
};

const Fault kFaults[] = {
    {"ErrorStatus", [](const std::string&) { return FakeAnswer::whole(500, "model not loaded", {}); },
     "answered 500 Internal Server Error"},
    {"Html",
     [](const std::string&) {
         return FakeAnswer::whole(200, "<html><body>Welcome</body></html>", {{"content-type", "text/html"}});
     },
     "its answer is not JSON (content-type text/html)"},
    {"NoChoices",
     [](const std::string&) {
         return FakeAnswer::whole(200, R"({"id":"x","object":"chat.completion","choices":[]})");
     },
     "its answer has no choices"},
    {"EventsToAWholeRequest", [](const std::string&) { return FakeAnswer::events(kLocalEvents); },
     "its answer is not JSON (content-type text/event-stream)"},
    {"NeverAnswers", [](const std::string& url) { return FakeAnswer::failing(head_timeout(url)); },
     "timed out"},
    {"BodyBreaksOff",
     [](const std::string& url) {
         FakeAnswer answer = FakeAnswer::whole(200, "{\"id\":");
         answer.body_failure = body_failure(url);
         return answer;
     },
     "its answer broke off: error reading a body from connection \u2192 Connection reset by peer"},
};

class LocalFallbackLogicTest : public ::testing::TestWithParam<std::tuple<FallbackCase, Fault>> {};

TEST_P(LocalFallbackLogicTest, AppliesWhateverTheFault) {
    const auto& [mode_case, fault] = GetParam();
    const std::string& mode = mode_case.mode;
    FakeClientRoutes routes({.extra_yaml = "pipeline:\n  local-fallback: " + mode + "\n"});
    routes.client().answer([&fault](const http::OutboundRequest& call) {
        if (call.url == kLocalEndpoint) return fault.answer(call.url);
        return FakeAnswer::whole(200, std::string(kUpstreamAnswer));
    });
    const std::uint64_t before = unix_now();
    RouteAnswer response = routes.post_chat(
        shell_question(), {{"content-type", "application/json"}, {"authorization", "Bearer secret"}});
    FallbackView view;
    for (const http::OutboundRequest& call : routes.client().calls()) {
        if (call.url == kLocalEndpoint) continue;
        view.upstream_calls.emplace_back(call.headers.find("authorization"), call.body);
    }
    view.counter = [&routes](std::string_view section, std::string_view name) {
        return routes.counter(section, name);
    };
    view.wait_for_line = [&routes](std::string_view needle) { return routes.line_with(needle); };
    view.output = [&routes] { return routes.output(); };
    expect_fallback(response, mode, fault.cause, before, 1, view);

    RouteAnswer scraped = routes.call({.method = "GET", .target = "/metrics"});
    EXPECT_NE(scraped.body.find("quellbox_local_fallbacks_total{mode=\"" + mode + "\"} 1\n"),
              std::string::npos)
        << scraped.body;
    EXPECT_NE(scraped.body.find("quellbox_local_answers_total{source=\"model\"} 0\n"), std::string::npos);
    EXPECT_EQ(routes.output().find("Task handled locally"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LocalFallbackLogicTest,
    ::testing::Combine(::testing::Values(FallbackCase{"Remote", "remote"}, FallbackCase{"Error", "error"},
                                         FallbackCase{"Fixed", "fixed"}),
                       ::testing::ValuesIn(kFaults)),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

class LocalFallbackTest : public LocalModelAnswerTest, public ::testing::WithParamInterface<FallbackCase> {
  protected:
    FallbackView view() {
        FallbackView view;
        for (const RecordedRequest& r : upstream_.requests())
            view.upstream_calls.emplace_back(r.header("authorization"), r.body);
        view.counter = [this](std::string_view section, std::string_view name) {
            return counter(section, name);
        };
        view.wait_for_line = [this](std::string_view needle) { return proxy_->wait_for_line(needle); };
        view.output = [this] { return proxy_->output(); };
        return view;
    }
};

// A local model that is down: the classification falls back to keywords, and the answer call is not
// even made, the failed connect being remembered.
TEST_P(LocalFallbackTest, AppliesWhenTheLocalModelIsDown) {
    const std::string& mode = GetParam().mode;
    upstream_replies(
        [](const RecordedRequest&) { return MockReply::full(200, std::string(kUpstreamAnswer)); });
    start({.llm_endpoint = refusing_endpoint(),
           .extra_yaml = pipeline_yaml("  local-fallback: " + mode + "\n")});
    for (std::size_t nth = 1; nth <= 2; ++nth) {
        const std::uint64_t before = unix_now();
        ClientResponse response = post_chat(shell_question(), kClientHeaders);
        expect_fallback(response, GetParam().mode, "not called: its last connect failed less than 2000ms ago",
                        before, nth, view(), nth == 1);
    }
    // Down is said once; the second request made no call at all.
    const std::string output = proxy_->output();
    const std::size_t down = output.find("is down (");
    ASSERT_NE(down, std::string::npos) << output;
    EXPECT_EQ(output.find("is down (", down + 1), std::string::npos) << output;
    const std::size_t refused = output.find("LLM request error: ");
    ASSERT_NE(refused, std::string::npos);
    EXPECT_EQ(output.find("LLM request error: ", refused + 1), std::string::npos) << output;
}

// The names become part of the test names, as in
// Modes/LocalFallbackTest.AppliesWhateverTheFault/Remote.
INSTANTIATE_TEST_SUITE_P(Modes, LocalFallbackTest,
                         ::testing::Values(FallbackCase{"Remote", "remote"}, FallbackCase{"Error", "error"},
                                           FallbackCase{"Fixed", "fixed"}),
                         [](const auto& info) { return info.param.name; });

// ---- Streamed requests ----

TEST_F(LocalModelAnswerTest, StreamsOffLeaveStreamsToThePlainStreamingRoad) {
    // No pipeline settings are given, so this covers the default. The question is one that would
    // be answered locally if it were classified, which makes the upstream answer telling.
    upstream_replies([](const RecordedRequest&) { return events(kUpstreamEvents); });
    start();
    ClientResponse response = post_chat(shell_question(true), kClientHeaders);
    EXPECT_EQ(response.body, joined(kUpstreamEvents));
    // Without the pipeline no route was chosen, so the header is missing altogether.
    EXPECT_FALSE(response.header("x-quellbox-route"));
    EXPECT_TRUE(local_.requests().empty()) << "a stream was classified";
    ASSERT_EQ(upstream_.requests().size(), 1u);
}

TEST_F(LocalModelAnswerTest, StreamedShellQuestionStreamsFromTheLocalModel) {
    local_replies([](const RecordedRequest& r) {
        return asks_to_classify(r) ? classified("SHELL") : events(kLocalEvents);
    });
    start({.extra_yaml = pipeline_yaml("  streams: true\n")});
    ClientResponse response = post_chat(shell_question(true), kClientHeaders);
    EXPECT_EQ(response.status, 200u);
    EXPECT_TRUE(response.complete);
    EXPECT_EQ(response.body, joined(kLocalEvents));
    EXPECT_EQ(response.header("content-type"), "text/event-stream");
    expect_labelled(response, "local_only", "SHELL", std::nullopt);

    ASSERT_EQ(answer_calls().size(), 1u);
    expect_sent_as_received(answer_calls()[0], shell_question(true));
    EXPECT_TRUE(upstream_.requests().empty());
    ASSERT_TRUE(proxy_->wait_for_output("Stream complete (model=gpt-x"));
    EXPECT_EQ(counter("local", "requests"), 1u);
    EXPECT_EQ(counter("local", "input_tokens_estimated"), 12u);
    EXPECT_EQ(counter("remote", "stream_requests"), 0u);
    EXPECT_EQ(counter("llm", "stream_requests"), 0u);
}

// Other routes stream from the upstream, with the compressed conversation and the client's credentials.
TEST_F(LocalModelAnswerTest, StreamedDesignQuestionStreamsCompressedFromTheUpstream) {
    local_replies([](const RecordedRequest&) { return classified("ARCHITECTURE"); });
    upstream_replies([](const RecordedRequest&) { return events(kUpstreamEvents); });
    start({.extra_yaml = pipeline_yaml("  streams: true\n")});
    std::string long_paste;
    for (int i = 1; i <= 40; ++i) long_paste += "line " + std::to_string(i) + "\n";
    ClientResponse response = post_chat(shell_question(true, long_paste), kClientHeaders);
    EXPECT_EQ(response.body, joined(kUpstreamEvents));
    expect_labelled(response, "remote_only", "ARCHITECTURE", std::nullopt);
    ASSERT_EQ(upstream_.requests().size(), 1u);
    const RecordedRequest sent = upstream_.requests()[0];
    EXPECT_EQ(sent.header("authorization"), "Bearer secret");
    EXPECT_NE(sent.body.find("[Output truncated: 40 lines -> showing first 20 and last 10]"),
              std::string::npos)
        << sent.body;
    EXPECT_NE(sent.body.find(R"("stream_options":{"include_usage":true})"), std::string::npos);
    EXPECT_EQ(answer_calls().size(), 0u);
}

// Up to its first byte a stream can still fall back: here the local model answers a stream request
// with an error, or with a page that is no event stream.
struct StreamFault {
    std::string name;
    FakeAnswer answer;  // the local model's answer to the stream call
    std::string cause;  // in the 503 body
};

class StreamFallbackTest : public ::testing::TestWithParam<std::tuple<FallbackCase, StreamFault>> {};

TEST_P(StreamFallbackTest, AppliesBeforeTheFirstByte) {
    const auto& [mode_case, fault] = GetParam();
    const std::string& mode = mode_case.mode;
    FakeClientRoutes routes({.extra_yaml = "pipeline:\n  streams: true\n  local-fallback: " + mode + "\n"});
    routes.client().answer([&fault](const http::OutboundRequest& call) {
        return call.url == kLocalEndpoint ? fault.answer : FakeAnswer::events(kUpstreamEvents);
    });
    const std::uint64_t before = unix_now();
    RouteAnswer response = routes.post_chat(
        shell_question(true), {{"content-type", "application/json"}, {"authorization", "Bearer secret"}});
    std::size_t upstream_calls = 0;
    for (const http::OutboundRequest& call : routes.client().calls())
        upstream_calls += call.url != kLocalEndpoint;
    EXPECT_EQ(response.header("x-quellbox-fallback"), mode);
    if (mode == "remote") {
        EXPECT_EQ(response.body, joined(kUpstreamEvents));
        EXPECT_EQ(response.header("x-quellbox-route"), "remote_only");
        EXPECT_EQ(upstream_calls, 1u);
        return;
    }
    EXPECT_EQ(upstream_calls, 0u);
    if (mode == "error") {
        EXPECT_EQ(response.status, 503u);
        EXPECT_NE(response.body.find(fault.cause), std::string::npos) << response.body;
        return;
    }
    EXPECT_EQ(response.header("content-type"), "text/event-stream");
    const std::string data = response.body.substr(6, response.body.find("\n\n") - 6);
    const std::uint64_t created =
        boost::json::value_to<std::uint64_t>(boost::json::parse(data).at("created"));
    EXPECT_GE(created, before);
    EXPECT_EQ(
        response.body,
        R"(data: {"choices":[{"delta":{"content":"Task handled locally by QUELLBOX.","role":"assistant"},)"
        R"("finish_reason":"stop","index":0}],"created":)" +
            std::to_string(created) +
            R"(,"id":"quellbox-local","model":"local-model","object":"chat.completion.chunk",)"
            R"("usage":{"completion_tokens":8,"prompt_tokens":8,"total_tokens":16}})"
            "\n\ndata: [DONE]\n\n");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StreamFallbackTest,
    ::testing::Combine(::testing::Values(FallbackCase{"Remote", "remote"}, FallbackCase{"Error", "error"},
                                         FallbackCase{"Fixed", "fixed"}),
                       ::testing::Values(StreamFault{"Busy", FakeAnswer::whole(503, "busy", {}),
                                                     "answered 503 Service Unavailable"},
                                         StreamFault{"Html", FakeAnswer::whole(200, "<html>hi</html>", {}),
                                                     "not an event stream"})),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

// ---- The classification prompt ----

// A paste near the body limit is classified from its head and tail: the classification call carries
// what the default context holds, not the paste.
TEST_F(LocalModelAnswerTest, HugePasteIsClassifiedFromABoundedPrompt) {
    local_answers_with(MockReply::full(200, std::string(kAnswer)));
    start();
    // The question stands at the very start and a distinct sentence at the very end, so that the
    // checks can tell whether both ends of the paste survive in the classification prompt.
    std::string paste = "How many files does this log mention?\n";
    while (paste.size() < 2'000'000) paste += "2026-12-16 INFO opened src/item.cpp\n";
    paste += "the last line\n";
    ClientResponse response = post_chat(shell_question(false, paste));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, kAnswer);

    // The classification comes first and the answer call second; the indexes below depend on that
    // order.
    ASSERT_EQ(local_.requests().size(), 2u);
    const RecordedRequest classification = local_.requests()[0];
    ASSERT_TRUE(asks_to_classify(classification));
    // The limit works out at 25,600 bytes, for a paste of about two million.
    EXPECT_LT(classification.body.size(), 8192u * 3 + 1024) << "the prompt is bounded by max-context";
    EXPECT_NE(classification.body.find("How many files does this log mention?"), std::string::npos);
    EXPECT_NE(classification.body.find("the last line"), std::string::npos);
    // The cut is marked in the prompt with the number of bytes left out, so head and tail are not
    // joined without a trace.
    EXPECT_NE(classification.body.find(" bytes left out ...]"), std::string::npos);
    // The answer call carries the whole request, as the client sent it.
    EXPECT_GT(local_.requests()[1].body.size(), paste.size());
}

}  // namespace
}  // namespace quellbox::testing
