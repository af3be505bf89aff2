// The chat endpoint end to end: the in-process proxy between a test client and mock model servers.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/proxy_fixture.hpp"
#include "support/case_name.hpp"

namespace quellbox::testing {
namespace {

using quellbox::testing::PrintTo;

const std::string kUsageAnswer =
    R"({"id":"x","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";

std::string chat(std::string_view model, std::string_view extra = "") {
    return std::string(R"({"model":")") + std::string(model) + R"(","messages":[{"role":"user","content":"hi"}])" +
           std::string(extra) + "}";
}

class ChatDispatchTest : public ProxyFixture {};

// A head that promises some 18 exabytes, then a short body.
const std::string kHugeLengthAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551000\r\n\r\n{}";

TEST_F(ChatDispatchTest, RefusedBodiesAreAnsweredInPlainTextAndNotCounted) {
    start();
    struct Case {
        std::string content_type;
        std::string body;
        unsigned status;
        std::string text;  // the whole body, or its beginning when it ends in "…"
    };
    const std::string padded_over = chat("m") + std::string(2097153 - chat("m").size(), ' ');
    const Case cases[] = {
        {"", chat("m"), 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", chat("m"), 415, "Expected request with `Content-Type: application/json`"},
        {"application/json5", chat("m"), 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", "{", 400, "Failed to parse the request body as JSON: …"},
        {"application/json", chat("m") + "x", 400, "Failed to parse the request body as JSON: …"},
        {"application/json", "", 400, "Failed to parse the request body as JSON: …"},
        {"application/json", R"({"model":"m"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `messages`…"},
        {"application/json", R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"critic","content":"b"}]})",
         422, "Failed to deserialize the JSON body into the target type: messages[1].role: unknown variant `critic`…"},
        {"application/json", R"({"model":"m","messages":[{"content":null,"role":"user"}]})", 422,
         "Failed to deserialize the JSON body into the target type: messages[0].content: data did not match any "
         "variant of untagged enum MessageContent at line 1 column 40"},
        {"application/json", chat("m", R"(,"stop":7)"), 422,
         "Failed to deserialize the JSON body into the target type: stop: invalid type: integer `7`, expected a "
         "sequence…"},
        {"application/json", chat("m", R"(,"max_tokens":-1)"), 422,
         "Failed to deserialize the JSON body into the target type: max_tokens: …"},
        {"application/json", padded_over, 413, "Failed to buffer the request body: length limit exceeded"},
    };
    for (const Case& c : cases) {
        HeaderList headers;
        if (!c.content_type.empty()) headers.emplace_back("content-type", c.content_type);
        ClientResponse response = post_chat(c.body, headers);
        EXPECT_EQ(response.status, c.status) << c.body.substr(0, 80);
        EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response.header("access-control-allow-origin"), "*");
        if (c.text.ends_with("…")) {
            std::string prefix = c.text.substr(0, c.text.size() - std::string("…").size());
            EXPECT_EQ(response.body.substr(0, prefix.size()), prefix) << response.body;
        } else {
            EXPECT_EQ(response.body, c.text);
        }
    }
    EXPECT_EQ(counter("requests_processed", ""), 0u);
    EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(ChatDispatchTest, BodyOfExactlyTheLimitIsRead) {
    start();
    const std::string body = chat("m") + std::string(2097152 - chat("m").size(), ' ');
    ClientResponse response = post_chat(body);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(upstream_.requests().size(), 1u);
}

TEST_F(ChatDispatchTest, BypassForwardsTheBodyAsReceivedAndRelaysTheAnswer) {
    upstream_replies([](const RecordedRequest&) {
        return MockReply::full(200, kUsageAnswer, {{"content-type", "text/weird"}, {"x-request-id", "abc"}});
    });
    start();
    const std::string body =
        R"({"user":"u","messages":[{"content":"hi","role":"user","extra":1}],"n":2, "model":"m","temperature":0.70})";
    ClientResponse response = post_chat(body, {{"Content-Type", "application/json; charset=utf-8"},
                                               {"Authorization", "Bearer sk-secret-123"},
                                               {"X-Quellbox-Bypass", "TRUE"},
                                               {"X-Custom", "1"}});
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, kUsageAnswer);
    EXPECT_EQ(response.header("content-type"), "text/weird");
    EXPECT_FALSE(response.header("x-request-id"));
    EXPECT_FALSE(response.header("x-quellbox-request-id"));

    ASSERT_EQ(upstream_.requests().size(), 1u);
    const RecordedRequest sent = upstream_.requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_EQ(sent.body, body);
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-secret-123");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_FALSE(sent.header("x-custom"));
    EXPECT_FALSE(sent.header("x-quellbox-bypass"));

    boost::json::value s = stats();
    EXPECT_EQ(s.at("requests_processed"), 1);
    EXPECT_EQ(s.at("remote").at("bypass_requests"), 1);
    EXPECT_EQ(s.at("remote").at("requests"), 0);
    EXPECT_EQ(s.at("remote").at("input_tokens"), 10);
    EXPECT_EQ(s.at("remote").at("output_tokens"), 5);
    EXPECT_EQ(s.at("remote").at("total_tokens"), 15);
    EXPECT_EQ(boost::json::serialize(s.at("per_model")),
              R"({"m":{"input_tokens":10,"output_tokens":5,"requests":1,"stream_requests":0,"total_tokens":15}})");

    EXPECT_TRUE(proxy_->wait_for_output("Chat completion request: model=m, messages=1, stream=false, bypass=true"));
    EXPECT_EQ(proxy_->output().find("sk-secret-123"), std::string::npos) << "the authorization value was logged";
}

TEST_F(ChatDispatchTest, BypassRelaysAnyStatusAndCountsUsableUsageOnly) {
    struct Case {
        unsigned status;
        std::string body;
        std::uint64_t input;
        std::uint64_t output;
    };
    const Case cases[] = {
        {401, R"({"error":"no","usage":{"prompt_tokens":3,"completion_tokens":4}})", 3, 4},
        {500, "upstream exploded", 0, 0},
        {200, R"({"usage":{"prompt_tokens":-3,"completion_tokens":4.5}})", 0, 0},
        {200, R"({"usage":{"prompt_tokens":"3","completion_tokens":null}})", 0, 0},
        {200, R"({"choices":[]})", 0, 0},
    };
    std::size_t index = 0;
    upstream_replies([&](const RecordedRequest&) { return MockReply::full(cases[index].status, cases[index].body); });
    start();
    std::uint64_t input = 0, output = 0;
    for (; index < std::size(cases); ++index) {
        ClientResponse response = post_chat(chat("m"), {{"content-type", "application/json"}, {"x-quellbox-bypass", "true"}});
        EXPECT_EQ(response.status, cases[index].status);
        EXPECT_EQ(response.body, cases[index].body);
        input += cases[index].input;
        output += cases[index].output;
        EXPECT_EQ(counter("remote", "input_tokens"), input);
        EXPECT_EQ(counter("remote", "output_tokens"), output);
    }
    EXPECT_EQ(counter("remote", "bypass_requests"), std::size(cases));
}

TEST_F(ChatDispatchTest, RoadsAreChosenByStreamBypassAndModel) {
    upstream_replies([](const RecordedRequest&) { return MockReply::full(200, kUsageAnswer); });
    local_replies([](const RecordedRequest&) { return MockReply::full(200, kUsageAnswer); });
    start();
    struct Case {
        std::string model;
        std::string bypass;
        bool to_local;
        std::string counter;  // the remote/llm counter that rises
    };
    const Case cases[] = {
        {kLocalModel, "", true, "llm.requests"},
        {"LOCAL-MODEL", "", false, "remote.requests"},  // another case goes through the non-streaming road
        {kLocalModel, "true", false, "remote.bypass_requests"},
        {"m", "1", false, "remote.requests"},
        {"m", "yes", false, "remote.requests"},
    };
    // Requests the local server got as a passthrough, not to classify a request for the pipeline.
    auto passed_to_local = [&] {
        const auto requests = local_.requests();
        return std::count_if(requests.begin(), requests.end(), [](const RecordedRequest& r) {
            return r.body.find(R"({"role":"user","content":"hi"})") != std::string::npos;
        });
    };
    for (const Case& c : cases) {
        const auto local_before = passed_to_local();
        const std::size_t upstream_before = upstream_.requests().size();
        const std::string section = c.counter.substr(0, c.counter.find('.'));
        const std::string name = c.counter.substr(c.counter.find('.') + 1);
        const std::uint64_t before = counter(section, name);
        HeaderList headers{{"content-type", "application/json"}, {"authorization", "Bearer t"}};
        if (!c.bypass.empty()) headers.emplace_back("x-quellbox-bypass", c.bypass);
        ClientResponse response = post_chat(chat(c.model), headers);
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(passed_to_local(), local_before + (c.to_local ? 1 : 0)) << c.model << c.bypass;
        EXPECT_EQ(upstream_.requests().size(), upstream_before + (c.to_local ? 0 : 1)) << c.model << c.bypass;
        EXPECT_EQ(counter(section, name), before + 1) << c.model << c.bypass;
    }
    // The local server never sees the client's credentials.
    ASSERT_FALSE(local_.requests().empty());
    EXPECT_FALSE(local_.requests()[0].header("authorization"));
    EXPECT_EQ(local_.requests()[0].target, "/v1/chat/completions");
    EXPECT_EQ(counter("llm", "input_tokens"), 10u);
    EXPECT_TRUE(proxy_->wait_for_output("Local LLM complete (model=local-model elapsed="));
    EXPECT_EQ(counter("requests_processed", ""), std::size(cases));
}

// What a newer client sends, none of which the proxy reads: every road passes all of it on with its
// values. The passthroughs send the very bytes; the pipeline rewrites the request, and the stream road
// adds only its usage option.
TEST_F(ChatDispatchTest, EveryRoadSendsWhatTheClientSent) {
    upstream_replies([](const RecordedRequest& r) {
        if (r.body.find(R"("stream":true)") != std::string::npos) return MockReply::stream({{"data: [DONE]\n\n"}});
        return MockReply::full(200, kUsageAnswer);
    });
    local_replies([](const RecordedRequest&) { return MockReply::full(200, kUsageAnswer); });
    start();
    auto body = [](std::string_view model, std::string_view extra) {
        return R"({ "model" : ")" + std::string(model) +
               R"(", "messages":[{"role":"developer","content":"be brief"},)"
               R"({"role":"user","content":[{"type":"text","text":"hi"},{"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}}],"cache_control":{"type":"ephemeral"}},)"
               R"({"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}}]},)"
               R"({"role":"tool","tool_call_id":"c1","content":"a.txt"}],)"
               R"("seed":7, "stop":"\n\n","response_format":{"type":"json_object"},"max_completion_tokens":64,)"
               R"("tools":[{"type":"function","function":{"name":"ls","description":"list","parameters":{"type":"object"},"strict":true}}],)"
               R"("parallel_tool_calls":false)" + std::string(extra) + "}";
    };
    struct Case {
        std::string name;
        std::string body;
        HeaderList headers;
        const MockServer* receiver;
        bool same_bytes;
    };
    const HeaderList json = {{"content-type", "application/json"}};
    const HeaderList bypass = {{"content-type", "application/json"}, {"x-quellbox-bypass", "true"}};
    const Case cases[] = {
        {"bypass", body("m", ""), bypass, &upstream_, true},
        {"local model", body(kLocalModel, ""), json, &local_, true},
        {"pipeline", body("m", ""), json, &upstream_, false},
        {"stream", body("m", R"(,"stream":true,"stream_options":{"include_usage":false,"include_obfuscation":true})"),
         json, &upstream_, false},
        {"stream with usage switched on", body("m", R"(,"stream":true)"), json, &upstream_, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = c.receiver->requests().size();
        ClientResponse response = post_chat(c.body, c.headers);
        ASSERT_EQ(response.status, 200u) << response.body;
        const auto requests = c.receiver->requests();
        ASSERT_GT(requests.size(), before);
        const std::string& sent = requests.back().body;
        if (c.same_bytes) {
            EXPECT_EQ(sent, c.body);
            continue;
        }
        boost::json::value expected = boost::json::parse(c.body);
        if (!expected.as_object().contains("stream_options") && expected.as_object().contains("stream")) {
            expected.as_object()["stream_options"] = boost::json::parse(R"({"include_usage":true})");
        }
        EXPECT_EQ(boost::json::parse(sent), expected) << sent;
    }
}

TEST_F(ChatDispatchTest, AuthorizationWithNonAsciiIsNotForwarded) {
    upstream_replies([](const RecordedRequest&) { return MockReply::full(200, "{}"); });
    start();
    post_chat(chat("m"), {{"content-type", "application/json"},
                          {"authorization", "Bearer caf\xc3\xa9"},
                          {"x-quellbox-bypass", "true"}});
    ASSERT_EQ(upstream_.requests().size(), 1u);
    EXPECT_FALSE(upstream_.requests()[0].header("authorization"));
}

TEST_F(ChatDispatchTest, UpstreamUrlIsUsedAsWritten) {
    start({.upstream_url = upstream_.url("/v1/")});
    post_chat(chat("m"), {{"content-type", "application/json"}, {"x-quellbox-bypass", "true"}});
    ASSERT_EQ(upstream_.requests().size(), 1u);
    EXPECT_EQ(upstream_.requests()[0].target, "/v1//chat/completions");
}

TEST_F(ChatDispatchTest, OutgoingConnectionsAreReused) {
    start();
    for (int i = 0; i < 12; ++i) post_chat(chat("m"), {{"content-type", "application/json"}, {"x-quellbox-bypass", "true"}});
    EXPECT_EQ(upstream_.requests().size(), 12u);
    // Each event loop of the proxy (one per core) keeps its own pool.
    EXPECT_LE(upstream_.connections_accepted(), std::max(1u, std::thread::hardware_concurrency()));
}

struct ModelServerFailure {
    std::string name;
    bool local;
    MockReply reply;
    bool refuse;
    std::string message;   // beginning of the error message
    std::string log;       // beginning of an ERROR line up to its elapsed time, or empty
    std::string log_rest;  // what the line holds after the elapsed time
};

class ModelServerFailureTest : public ChatDispatchTest,
                               public ::testing::WithParamInterface<ModelServerFailure> {};

TEST_P(ModelServerFailureTest, BecomesAnUpstreamError) {
    const ModelServerFailure& c = GetParam();
    MockServer server([&](const RecordedRequest&) { return c.reply; });
    const std::string base = c.refuse ? "http://127.0.0.1:" + std::to_string(refusing_port()) : server.url();
    ProxyOptions options{.upstream_timeout_secs = 1};
    if (c.local) {
        options.llm_endpoint = base + "/v1/chat/completions";
    } else {
        options.upstream_url = base + "/v1";
    }
    start(options);
    ClientResponse response = post_chat(chat(c.local ? kLocalModel : "m"));
    EXPECT_EQ(response.status, 502u);
    EXPECT_EQ(response.header("content-type"), "application/json");
    const std::string expected = R"({"error":{"code":"UPSTREAM_ERROR","message":")" + c.message;
    EXPECT_EQ(response.body.substr(0, expected.size()), expected) << response.body;
    if (!c.log.empty()) {
        // Refused at once, well before the 10 s connect time-out; or ended by the 1 s total time-out.
        std::string line;
        const double elapsed = logged_elapsed(c.log, &line);
        EXPECT_GE(elapsed, c.refuse ? 0.0 : 1.0) << proxy_->output();
        EXPECT_LT(elapsed, 5.0) << line;
        EXPECT_NE(line.find(c.log_rest), std::string::npos) << line;
    }
    boost::json::value s = stats();
    EXPECT_EQ(s.at("requests_processed"), 1);
    EXPECT_EQ(boost::json::serialize(s.at("per_model")), "{}");
}

INSTANTIATE_TEST_SUITE_P(
    ModelServers, ModelServerFailureTest,
    ::testing::Values(
        ModelServerFailure{"upstream_refuses", false, {}, true, "Upstream error: Failed to call upstream: ",
                           "Non-stream connect failed (model=m ", " connect=true timeout=false): "},
        ModelServerFailure{"upstream_resets_mid_body", false, MockReply::reset(std::string(1000, 'x'), 10), false,
                           "Upstream error: Failed to read upstream response: ", "", ""},
        ModelServerFailure{"upstream_answers_nothing_in_time", false, MockReply::hang(), false,
                           "Upstream error: Failed to call upstream: ", "Non-stream connect failed (model=m ",
                           " timeout=true): "},
        ModelServerFailure{"local_refuses", true, {}, true, "Upstream error: Failed to call local LLM: ",
                           "Local LLM failed (model=local-model ", "s connect=true timeout=false): "},
        ModelServerFailure{"local_resets_mid_body", true, MockReply::reset(std::string(1000, 'x'), 10), false,
                           "Upstream error: Failed to read local LLM response: ", "", ""},
        ModelServerFailure{"upstream_declares_a_length_beyond_any_memory", false, MockReply::raw(kHugeLengthAnswer),
                           false,
                           "Upstream error: Failed to read upstream response: error reading a body from connection",
                           "", ""},
        ModelServerFailure{"local_declares_a_length_beyond_any_memory", true, MockReply::raw(kHugeLengthAnswer),
                           false,
                           "Upstream error: Failed to read local LLM response: error reading a body from connection",
                           "", ""}),
    [](const ::testing::TestParamInfo<ModelServerFailure>& info) { return info.param.name; });

// A user part in a configured URL is a secret: error bodies, /stats and log lines show it as "***".
TEST_F(ChatDispatchTest, CredentialsInConfiguredUrlsAreNeverShown) {
    const std::string refused = "127.0.0.1:" + std::to_string(refusing_port());
    start({.upstream_url = "http://user:s3cret@" + refused + "/v1",
           .llm_endpoint = "http://llm-user:s3cret@" + refused + "/v1/chat/completions"});

    const ClientResponse whole = post_chat(chat("m"));
    const ClientResponse streamed = post_chat(chat("m", R"(,"stream":true)"));
    const ClientResponse local = post_chat(chat(kLocalModel));
    for (const ClientResponse* response : {&whole, &streamed, &local}) {
        EXPECT_EQ(response->status, 502u);
        EXPECT_EQ(response->body.find("s3cret"), std::string::npos) << response->body;
        EXPECT_NE(response->body.find("(http://***@" + refused + "/v1/chat/completions)"), std::string::npos)
            << response->body;
    }
    boost::json::value s = stats();
    EXPECT_EQ(s.at("upstream").as_string(), "http://***@" + refused + "/v1");
    EXPECT_EQ(s.at("local_llm").as_string(), "http://***@" + refused + "/v1/chat/completions");
    // The probe goes to the host itself, without the user part.
    EXPECT_TRUE(proxy_->wait_for_output("TCP probe " + refused + ":443 \u2192 unreachable: "));
    EXPECT_TRUE(proxy_->wait_for_output("Local LLM failed (model=local-model "));
    EXPECT_EQ(proxy_->output().find("s3cret"), std::string::npos) << proxy_->output();
}

// Answers read whole are bounded; one past the bound ends its request with a 502 and its connection
// is closed, not reused.
constexpr std::size_t kAnswerLimit = 1 << 20;

struct LargeAnswer {
    std::string name;
    bool local;
    MockReply reply;
    unsigned status;
};

class LargeAnswerTest : public ChatDispatchTest, public ::testing::WithParamInterface<LargeAnswer> {};

TEST_P(LargeAnswerTest, IsRefusedPastTheLimitAndItsConnectionClosed) {
    const LargeAnswer& c = GetParam();
    MockServer server([&](const RecordedRequest&) { return c.reply; });
    ProxyOptions options{.server_yaml = "  max-upstream-body-mb: 1\n"};
    if (c.local) {
        options.llm_endpoint = server.url("/v1/chat/completions");
    } else {
        options.upstream_url = server.url("/v1");
    }
    start(options);
    ClientResponse response = post_chat(chat(c.local ? kLocalModel : "m"));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
        EXPECT_EQ(response.body.size(), kAnswerLimit);
        return;
    }
    const std::string expected = R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read )" +
                                 std::string(c.local ? "local LLM" : "upstream") +
                                 R"( response: error reading a body from connection"}})";
    EXPECT_EQ(response.body, expected);
    EXPECT_TRUE(server.wait_for_closed_by_client(1));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LargeAnswerTest,
    ::testing::Values(
        LargeAnswer{"upstream_body_of_the_limit", false, MockReply::full(200, std::string(kAnswerLimit, 'x')), 200},
        LargeAnswer{"upstream_body_one_byte_past_the_limit", false,
                    MockReply::full(200, std::string(kAnswerLimit + 1, 'x')), 502},
        LargeAnswer{"upstream_chunked_body_past_the_limit", false,
                    MockReply::stream({MockPiece{std::string(kAnswerLimit / 2, 'x')},
                                       MockPiece{std::string(kAnswerLimit / 2 + 1, 'x')}}),
                    502},
        LargeAnswer{"local_body_one_byte_past_the_limit", true,
                    MockReply::full(200, std::string(kAnswerLimit + 1, 'x')), 502}),
    [](const ::testing::TestParamInfo<LargeAnswer>& info) { return info.param.name; });

}  // namespace
}  // namespace quellbox::testing
