// The chat endpoint: its refusals, its roads, what each road sends and how it counts and fails, on the
// routes called directly over a fake outbound client; what the outbound client itself does (reused
// connections, failures on a real socket, bounded answers) on the in-process proxy between a test
// client and mock model servers.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/fake_client_routes.hpp"
#include "server/proxy_fixture.hpp"
#include "support/case_name.hpp"

namespace quellbox::testing {
namespace {

using quellbox::testing::PrintTo;

const std::string kUsageAnswer =
    R"({"id":"x","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";

std::string chat(std::string_view model, std::string_view extra = "") {
    return std::string(R"({"model":")") + std::string(model) +
           R"(","messages":[{"role":"user","content":"hi"}])" + std::string(extra) + "}";
}

struct RefusalCase {
    std::string name;
    std::string content_type;
    std::string body;
    bool body_too_large;  // as the server marks a body past its limit
    unsigned status;
    std::string text;  // the whole body, or its beginning when it ends in "…"
};

class RefusedBody : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedBody, IsAnsweredInPlainTextAndNotCounted) {
    const RefusalCase& c = GetParam();
    FakeClientRoutes routes;
    http::Headers headers;
    if (!c.content_type.empty()) headers.add("content-type", c.content_type);
    RouteAnswer answer = routes.call({.method = "POST",
                                      .target = "/v1/chat/completions",
                                      .headers = headers,
                                      .body = c.body,
                                      .body_too_large = c.body_too_large});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
    if (c.text.ends_with("…")) {
        std::string prefix = c.text.substr(0, c.text.size() - std::string("…").size());
        EXPECT_EQ(answer.body.substr(0, prefix.size()), prefix) << answer.body;
    } else {
        EXPECT_EQ(answer.body, c.text);
    }
    EXPECT_EQ(routes.counter("requests_processed", ""), 0u);
    EXPECT_TRUE(routes.client().calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedBody,
    ::testing::Values(
        RefusalCase{"NoContentType", "", chat("m"), false, 415,
                    "Expected request with `Content-Type: application/json`"},
        RefusalCase{"TextPlain", "text/plain", chat("m"), false, 415,
                    "Expected request with `Content-Type: application/json`"},
        RefusalCase{"Json5", "application/json5", chat("m"), false, 415,
                    "Expected request with `Content-Type: application/json`"},
        RefusalCase{"Unclosed", "application/json", "{", false, 400,
                    "Failed to parse the request body as JSON: …"},
        RefusalCase{"TrailingBytes", "application/json", chat("m") + "x", false, 400,
                    "Failed to parse the request body as JSON: …"},
        RefusalCase{"Empty", "application/json", "", false, 400,
                    "Failed to parse the request body as JSON: …"},
        RefusalCase{"NoMessages", "application/json", R"({"model":"m"})", false, 422,
                    "Failed to deserialize the JSON body into the target type: missing field `messages`…"},
        RefusalCase{
            "UnknownRole", "application/json",
            R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"critic","content":"b"}]})",
            false, 422,
            "Failed to deserialize the JSON body into the target type: messages[1].role: unknown variant "
            "`critic`…"},
        RefusalCase{
            "NullUserContent", "application/json",
            R"({"model":"m","messages":[{"content":null,"role":"user"}]})", false, 422,
            "Failed to deserialize the JSON body into the target type: messages[0].content: data did not "
            "match any variant of untagged enum MessageContent at line 1 column 40"},
        RefusalCase{
            "StopOfNumber", "application/json", chat("m", R"(,"stop":7)"), false, 422,
            "Failed to deserialize the JSON body into the target type: stop: invalid type: integer `7`, "
            "expected a sequence…"},
        RefusalCase{"NegativeMaxTokens", "application/json", chat("m", R"(,"max_tokens":-1)"), false, 422,
                    "Failed to deserialize the JSON body into the target type: max_tokens: …"},
        RefusalCase{"BodyPastTheLimit", "application/json", "", true, 413,
                    "Failed to buffer the request body: length limit exceeded"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(ChatRoadsTest, BypassForwardsTheBodyAsReceivedAndRelaysTheAnswer) {
    FakeClientRoutes routes;
    routes.client().answer(
        FakeAnswer::whole(200, kUsageAnswer, {{"content-type", "text/weird"}, {"x-request-id", "abc"}}));
    const std::string body =
        R"({"user":"u","messages":[{"content":"hi","role":"user","extra":1}],"n":2, "model":"m","temperature":0.70})";
    RouteAnswer answer = routes.post_chat(body, {{"Content-Type", "application/json; charset=utf-8"},
                                                 {"Authorization", "Bearer sk-secret-123"},
                                                 {"X-Quellbox-Bypass", "TRUE"},
                                                 {"X-Custom", "1"}});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, kUsageAnswer);
    EXPECT_EQ(answer.header("content-type"), "text/weird");
    EXPECT_FALSE(answer.header("x-request-id"));
    EXPECT_FALSE(answer.header("x-quellbox-request-id"));

    const auto calls = routes.client().calls();
    ASSERT_EQ(calls.size(), 1u);
    const http::OutboundRequest& sent = calls[0];
    EXPECT_EQ(sent.url, kUpstreamChatUrl);
    EXPECT_EQ(sent.body, body);
    EXPECT_EQ(sent.headers.find("authorization"), "Bearer sk-secret-123");
    EXPECT_EQ(sent.headers.find("content-type"), "application/json");
    EXPECT_FALSE(sent.headers.find("x-custom"));
    EXPECT_FALSE(sent.headers.find("x-quellbox-bypass"));

    boost::json::value s = routes.stats();
    EXPECT_EQ(s.at("requests_processed"), 1);
    EXPECT_EQ(s.at("remote").at("bypass_requests"), 1);
    EXPECT_EQ(s.at("remote").at("requests"), 0);
    EXPECT_EQ(s.at("remote").at("input_tokens"), 10);
    EXPECT_EQ(s.at("remote").at("output_tokens"), 5);
    EXPECT_EQ(s.at("remote").at("total_tokens"), 15);
    EXPECT_EQ(
        boost::json::serialize(s.at("per_model")),
        R"({"m":{"input_tokens":10,"output_tokens":5,"requests":1,"stream_requests":0,"total_tokens":15}})");

    EXPECT_NE(routes.output().find("Chat completion request: model=m, messages=1, stream=false, bypass=true"),
              std::string::npos);
    EXPECT_EQ(routes.output().find("sk-secret-123"), std::string::npos)
        << "the authorization value was logged";
}

struct BypassAnswer {
    std::string name;
    unsigned status;
    std::string body;
    std::uint64_t input;
    std::uint64_t output;
};

class BypassAnswerTest : public ::testing::TestWithParam<BypassAnswer> {};

TEST_P(BypassAnswerTest, IsRelayedWhateverItsStatusAndOnlyUsableUsageCounted) {
    const BypassAnswer& c = GetParam();
    FakeClientRoutes routes;
    routes.client().answer(FakeAnswer::whole(c.status, c.body));
    RouteAnswer answer =
        routes.post_chat(chat("m"), {{"content-type", "application/json"}, {"x-quellbox-bypass", "true"}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(routes.counter("remote", "input_tokens"), c.input);
    EXPECT_EQ(routes.counter("remote", "output_tokens"), c.output);
    EXPECT_EQ(routes.counter("remote", "bypass_requests"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BypassAnswerTest,
    ::testing::Values(BypassAnswer{"Refusal", 401,
                                   R"({"error":"no","usage":{"prompt_tokens":3,"completion_tokens":4}})", 3,
                                   4},
                      BypassAnswer{"ErrorPage", 500, "upstream exploded", 0, 0},
                      BypassAnswer{"NegativeAndFractionalCounts", 200,
                                   R"({"usage":{"prompt_tokens":-3,"completion_tokens":4.5}})", 0, 0},
                      BypassAnswer{"CountsOfOtherTypes", 200,
                                   R"({"usage":{"prompt_tokens":"3","completion_tokens":null}})", 0, 0},
                      BypassAnswer{"NoUsage", 200, R"({"choices":[]})", 0, 0}),
    [](const ::testing::TestParamInfo<BypassAnswer>& info) { return info.param.name; });

struct RoadCase {
    std::string name;
    std::string model;
    std::string bypass;
    bool to_local;
    std::string counter;  // the remote/llm counter that rises
};

class RoadChoiceTest : public ::testing::TestWithParam<RoadCase> {};

TEST_P(RoadChoiceTest, FollowsTheBypassHeaderThenTheModel) {
    const RoadCase& c = GetParam();
    FakeClientRoutes routes;
    routes.client().answer(FakeAnswer::whole(200, kUsageAnswer));
    http::Headers headers{{"content-type", "application/json"}, {"authorization", "Bearer t"}};
    if (!c.bypass.empty()) headers.add("x-quellbox-bypass", c.bypass);
    RouteAnswer answer = routes.post_chat(chat(c.model), headers);
    EXPECT_EQ(answer.status, 200u);

    const auto calls = routes.client().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].url, c.to_local ? kLocalEndpoint : kUpstreamChatUrl);
    // The local server never sees the client's credentials.
    EXPECT_EQ(calls[0].headers.find("authorization"),
              c.to_local ? std::nullopt : std::optional<std::string_view>("Bearer t"));
    const std::string section = c.counter.substr(0, c.counter.find('.'));
    const std::string name = c.counter.substr(c.counter.find('.') + 1);
    EXPECT_EQ(routes.counter(section, name), 1u);
    EXPECT_EQ(routes.counter("requests_processed", ""), 1u);
    if (c.to_local) {
        EXPECT_EQ(routes.counter("llm", "input_tokens"), 10u);
        EXPECT_NE(routes.output().find("Local LLM complete (model=local-model elapsed="), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RoadChoiceTest,
    ::testing::Values(RoadCase{"LocalModel", kLocalModel, "", true, "llm.requests"},
                      // Another case goes through the non-streaming road.
                      RoadCase{"LocalModelInAnotherCase", "LOCAL-MODEL", "", false, "remote.requests"},
                      RoadCase{"LocalModelBypassed", kLocalModel, "true", false, "remote.bypass_requests"},
                      RoadCase{"BypassOne", "m", "1", false, "remote.requests"},
                      RoadCase{"BypassYes", "m", "yes", false, "remote.requests"}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return info.param.name; });

// What a newer client sends, none of which the proxy reads: every road passes all of it on with its
// values. The passthroughs send the very bytes; the pipeline rewrites the request, and the stream road
// adds only its usage option.
std::string newer_client_body(std::string_view model, std::string_view extra) {
    return R"({ "model" : ")" + std::string(model) +
           R"(", "messages":[{"role":"developer","content":"be brief"},)"
           R"({"role":"user","content":[{"type":"text","text":"hi"},{"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}}],"cache_control":{"type":"ephemeral"}},)"
           R"({"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}}]},)"
           R"({"role":"tool","tool_call_id":"c1","content":"a.txt"}],)"
           R"("seed":7, "stop":"\n\n","response_format":{"type":"json_object"},"max_completion_tokens":64,)"
           R"("tools":[{"type":"function","function":{"name":"ls","description":"list","parameters":{"type":"object"},"strict":true}}],)"
           R"("parallel_tool_calls":false)" +
           std::string(extra) + "}";
}

struct PassedOnCase {
    std::string name;
    std::string body;
    bool bypass;
    std::string receiver;  // the URL called
    bool same_bytes;
};

class PassedOnTest : public ::testing::TestWithParam<PassedOnCase> {};

TEST_P(PassedOnTest, EveryRoadSendsWhatTheClientSent) {
    const PassedOnCase& c = GetParam();
    FakeClientRoutes routes;
    routes.client().answer([](const http::OutboundRequest& call) {
        if (call.body.find(R"("stream":true)") != std::string::npos)
            return FakeAnswer::events({"data: [DONE]\n\n"});
        return FakeAnswer::whole(200, kUsageAnswer);
    });
    http::Headers headers{{"content-type", "application/json"}};
    if (c.bypass) headers.add("x-quellbox-bypass", "true");
    RouteAnswer answer = routes.post_chat(c.body, headers);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto calls = routes.client().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].url, c.receiver);
    const std::string& sent = calls[0].body;
    if (c.same_bytes) {
        EXPECT_EQ(sent, c.body);
        return;
    }
    boost::json::value expected = boost::json::parse(c.body);
    if (!expected.as_object().contains("stream_options") && expected.as_object().contains("stream")) {
        expected.as_object()["stream_options"] = boost::json::parse(R"({"include_usage":true})");
    }
    EXPECT_EQ(boost::json::parse(sent), expected) << sent;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, PassedOnTest,
    ::testing::Values(
        PassedOnCase{"Bypass", newer_client_body("m", ""), true, kUpstreamChatUrl, true},
        PassedOnCase{"LocalModel", newer_client_body(kLocalModel, ""), false, kLocalEndpoint, true},
        PassedOnCase{"Pipeline", newer_client_body("m", ""), false, kUpstreamChatUrl, false},
        PassedOnCase{
            "Stream",
            newer_client_body(
                "m", R"(,"stream":true,"stream_options":{"include_usage":false,"include_obfuscation":true})"),
            false, kUpstreamChatUrl, false},
        PassedOnCase{"StreamWithUsageSwitchedOn", newer_client_body("m", R"(,"stream":true)"), false,
                     kUpstreamChatUrl, false}),
    [](const ::testing::TestParamInfo<PassedOnCase>& info) { return info.param.name; });

TEST(ChatRoadsTest, AuthorizationWithNonAsciiIsNotForwarded) {
    FakeClientRoutes routes;
    routes.post_chat(chat("m"), {{"content-type", "application/json"},
                                 {"authorization", "Bearer caf\xc3\xa9"},
                                 {"x-quellbox-bypass", "true"}});
    const auto calls = routes.client().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].headers.find("authorization"));
}

TEST(ChatRoadsTest, UpstreamUrlIsUsedAsWritten) {
    FakeClientRoutes routes({.upstream_url = "http://127.0.0.1:9/v1/"});
    routes.post_chat(chat("m"), {{"content-type", "application/json"}, {"x-quellbox-bypass", "true"}});
    const auto calls = routes.client().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].url, "http://127.0.0.1:9/v1//chat/completions");
}

// Each kind of failure the client reports, on each road that answers whole: a 502 whose message names
// the server and what failed, and no answer counted for the model.
struct CallFailureCase {
    std::string name;
    std::string model;
    bool bypass;
    error::HttpFailure (*failure)(const std::string& url);
    bool in_body;  // the head arrived, the body broke off
    std::string message;
};

class CallFailureTest : public ::testing::TestWithParam<CallFailureCase> {};

TEST_P(CallFailureTest, BecomesAnUpstreamErrorNamingTheServer) {
    const CallFailureCase& c = GetParam();
    FakeClientRoutes routes;
    routes.client().answer([&c](const http::OutboundRequest& call) {
        if (!c.in_body) return FakeAnswer::failing(c.failure(call.url));
        FakeAnswer answer = FakeAnswer::whole(200, "");
        answer.body_failure = c.failure(call.url);
        return answer;
    });
    http::Headers headers{{"content-type", "application/json"}};
    if (c.bypass) headers.add("x-quellbox-bypass", "true");
    RouteAnswer answer = routes.post_chat(chat(c.model), headers);
    EXPECT_EQ(answer.status, 502u);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.body,
              R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: )" + c.message + "\"}}");
    boost::json::value s = routes.stats();
    EXPECT_EQ(s.at("requests_processed"), 1);
    EXPECT_EQ(boost::json::serialize(s.at("per_model")), "{}");
}

const std::string kCallUpstream =
    "Failed to call upstream: error sending request for url (" + kUpstreamChatUrl + ")";
const std::string kCallLocal =
    "Failed to call local LLM: error sending request for url (" + kLocalEndpoint + ")";

INSTANTIATE_TEST_SUITE_P(
    Roads, CallFailureTest,
    ::testing::Values(
        CallFailureCase{"PipelineConnect", "m", false, connect_failure, false, kCallUpstream},
        CallFailureCase{"PipelineTimeout", "m", false, head_timeout, false, kCallUpstream},
        CallFailureCase{"PipelineBody", "m", false, body_failure, true,
                        "Failed to read upstream response: error reading a body from connection"},
        CallFailureCase{"BypassConnect", "m", true, connect_failure, false, kCallUpstream},
        CallFailureCase{"BypassTimeout", "m", true, head_timeout, false, kCallUpstream},
        CallFailureCase{"BypassBody", "m", true, body_failure, true,
                        "Failed to read upstream response: error reading a body from connection"},
        CallFailureCase{"LocalConnect", kLocalModel, false, connect_failure, false, kCallLocal},
        CallFailureCase{"LocalTimeout", kLocalModel, false, head_timeout, false, kCallLocal},
        CallFailureCase{"LocalBody", kLocalModel, false, body_failure, true,
                        "Failed to read local LLM response: error reading a body from connection"}),
    [](const ::testing::TestParamInfo<CallFailureCase>& info) { return info.param.name; });

// A stream whose head never came fails as a whole answer would; one whose body breaks off after its head
// has gone out can only stop.
TEST(ChatRoadsTest, StreamFailsWholeBeforeItsHeadAndBreaksOffAfter) {
    const std::string body = chat("m", R"(,"stream":true)");
    for (auto* failure : {connect_failure, head_timeout}) {
        FakeClientRoutes routes;
        routes.client().answer(FakeAnswer::failing(failure(kUpstreamChatUrl)));
        RouteAnswer answer = routes.post_chat(body);
        EXPECT_EQ(answer.status, 502u);
        EXPECT_EQ(answer.body, R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: )" +
                                   kCallUpstream + "\"}}");
        EXPECT_EQ(routes.counter("remote", "stream_requests"), 1u) << "a stream is counted before its call";
    }
    FakeClientRoutes routes;
    FakeAnswer broken = FakeAnswer::events({"data: {\"choices\":[]}\n\n"});
    broken.body_failure = body_failure(kUpstreamChatUrl);
    routes.client().answer(broken);
    RouteAnswer answer = routes.post_chat(body);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), "text/event-stream");
    EXPECT_EQ(answer.body, "data: {\"choices\":[]}\n\n");
    EXPECT_TRUE(answer.broke_off);
}

// What the outbound client does under the roads, on the wire.
class ChatDispatchTest : public ProxyFixture {};

// A head that promises some 18 exabytes, then a short body.
const std::string kHugeLengthAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551000\r\n\r\n{}";

TEST_F(ChatDispatchTest, BodyOfExactlyTheLimitIsRead) {
    start();
    const std::string body = chat("m") + std::string(2097152 - chat("m").size(), ' ');
    ClientResponse response = post_chat(body);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(upstream_.requests().size(), 1u);
}

TEST_F(ChatDispatchTest, OutgoingConnectionsAreReused) {
    start();
    for (int i = 0; i < 12; ++i)
        post_chat(chat("m"), {{"content-type", "application/json"}, {"x-quellbox-bypass", "true"}});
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
        ModelServerFailure{"upstream_refuses",
                           false,
                           {},
                           true,
                           "Upstream error: Failed to call upstream: ",
                           "Non-stream connect failed (model=m ",
                           " connect=true timeout=false): "},
        ModelServerFailure{"upstream_resets_mid_body", false, MockReply::reset(std::string(1000, 'x'), 10),
                           false, "Upstream error: Failed to read upstream response: ", "", ""},
        ModelServerFailure{"upstream_answers_nothing_in_time", false, MockReply::hang(), false,
                           "Upstream error: Failed to call upstream: ", "Non-stream connect failed (model=m ",
                           " timeout=true): "},
        ModelServerFailure{"local_refuses",
                           true,
                           {},
                           true,
                           "Upstream error: Failed to call local LLM: ",
                           "Local LLM failed (model=local-model ",
                           "s connect=true timeout=false): "},
        ModelServerFailure{"local_resets_mid_body", true, MockReply::reset(std::string(1000, 'x'), 10), false,
                           "Upstream error: Failed to read local LLM response: ", "", ""},
        ModelServerFailure{
            "upstream_declares_a_length_beyond_any_memory", false, MockReply::raw(kHugeLengthAnswer), false,
            "Upstream error: Failed to read upstream response: error reading a body from connection", "", ""},
        ModelServerFailure{
            "local_declares_a_length_beyond_any_memory", true, MockReply::raw(kHugeLengthAnswer), false,
            "Upstream error: Failed to read local LLM response: error reading a body from connection", "",
            ""}),
    [](const ::testing::TestParamInfo<ModelServerFailure>& info) { return info.param.name; });

// A user part in a configured URL is a secret: error bodies, /stats and log lines show it as "***".
TEST_F(ChatDispatchTest, CredentialsInConfiguredUrlsAreNeverShown) {
    const std::string refused = "127.0.0.1:" + std::to_string(refusing_port());
    // Both servers refuse, so the three requests below, a whole answer, a stream and a local
    // passthrough, each end in an error that quotes its URL.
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
    // Waiting for the log line comes first; a search of the output before it is written would
    // succeed without having looked at it.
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
    const std::string expected =
        R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read )" +
        std::string(c.local ? "local LLM" : "upstream") +
        R"( response: error reading a body from connection"}})";
    EXPECT_EQ(response.body, expected);
    EXPECT_TRUE(server.wait_for_closed_by_client(1));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LargeAnswerTest,
    ::testing::Values(LargeAnswer{"upstream_body_of_the_limit", false,
                                  MockReply::full(200, std::string(kAnswerLimit, 'x')), 200},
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
