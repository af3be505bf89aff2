// The official openai Node SDK (from npm, pinned by its lock file and installed beside this test binary
// on first use) drives the real binary as an assistant would: sdk/sdk_client.mjs runs a tool-call round
// trip, JSON mode, a structured output, an image question and a stream with usage. The mock upstream
// records what reaches it: every request must arrive with every member the SDK sent, with its value.
#include <gtest/gtest.h>

#include <cstdio>

#include "server/proxy_fixture.hpp"
#include "support/npm_packages.hpp"

namespace quellbox::testing {
namespace {

namespace json = boost::json;

const std::string kToolCallAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-sdk","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":"call_1","type":"function",)"
    R"("function":{"name":"read_file","arguments":"{\"path\":\"src/main.cpp\"}"}}]},"finish_reason":"tool_calls"}],)"
    R"("usage":{"prompt_tokens":20,"completion_tokens":9,"total_tokens":29}})";

const std::string kTextAnswer =
    R"({"id":"chatcmpl-2","object":"chat.completion","created":1700000000,"model":"gpt-sdk","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"{\"summary\":\"ok\",\"risks\":[]}","refusal":null},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":8,"total_tokens":20}})";

std::vector<MockPiece> stream_pieces() {
    const std::string chunk =
        R"({"id":"chatcmpl-3","object":"chat.completion.chunk","created":1700000000,"model":"gpt-sdk",)";
    return {
        {"data: " + chunk +
         R"("choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"},"finish_reason":null}]})" +
         "\n\n"},
        {"data: " + chunk + R"("choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})" +
         "\n\n"},
        {"data: " + chunk +
         R"("choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})" + "\n\n"},
        {"data: [DONE]\n\n"},
    };
}

// The local LLM calls every question debugging, which the pipeline sends on to the upstream.
MockReply classified_as_debugging() {
    return MockReply::full(
        200,
        R"({"id":"c","object":"chat.completion","created":1,"model":"local-model","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"{\"intent\":\"DEBUG\",\"confidence\":0.9,\"reasoning\":\"r\"}"},)"
        R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
}

// Everything the program printed; its report is the line that begins with {"sent".
std::string run_sdk_client(const std::string& base_url) {
    const std::string command = "node " +
                                shell_quoted((beside_test_binary("sdk") / "sdk_client.mjs").string()) + " " +
                                shell_quoted(base_url) + " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

class SdkClientTest : public BinaryProxyFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(install_npm_packages(beside_test_binary("sdk"))) << "npm ci of the SDK client failed";
    }
};

TEST_F(SdkClientTest, EveryRequestReachesTheUpstreamWithAllItsMembers) {
    upstream_replies([](const RecordedRequest& r) {
        const HeaderList json_type = {{"content-type", "application/json"}};
        if (r.body.find(R"("stream":true)") != std::string::npos) {
            return MockReply::stream(stream_pieces(), true, {{"content-type", "text/event-stream"}});
        }
        if (r.body.find(R"("tools")") != std::string::npos &&
            r.body.find(R"("role":"tool")") == std::string::npos) {
            return MockReply::full(200, kToolCallAnswer, json_type);
        }
        return MockReply::full(200, kTextAnswer, json_type);
    });
    local_replies([](const RecordedRequest&) { return classified_as_debugging(); });
    // The image question's picture is one pixel, which the image stage would drop as decorative.
    start({.extra_yaml = "image-pipeline:\n  drop-decorative: false\n"});

    const std::string output = run_sdk_client("http://127.0.0.1:" + std::to_string(proxy_->port()) + "/v1");
    const std::size_t at = output.find(R"({"sent")");
    ASSERT_NE(at, std::string::npos) << output;
    const json::object report = json::parse(output.substr(at)).as_object();
    ASSERT_TRUE(report.at("error").is_null()) << report.at("error");

    const json::array& sent = report.at("sent").as_array();
    const std::vector<RecordedRequest> received = upstream_.requests();
    ASSERT_EQ(received.size(), sent.size()) << output;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(json::parse(received[i].body), json::parse(sent[i].as_string())) << received[i].body;
        EXPECT_EQ(received[i].header("authorization"), "Bearer sk-sdk-test");
    }

    // The requests carried what the scenarios are about, so the comparison above covered it.
    ASSERT_EQ(sent.size(), 6u);
    auto member = [&](std::size_t request, std::initializer_list<std::string_view> path) {
        const json::value whole = json::parse(received[request].body);
        const json::value* value = &whole;
        for (std::string_view step : path) {
            if (value->is_array()) {
                value = &value->as_array().at(std::stoul(std::string(step)));
            } else {
                value = &value->as_object().at(step);
            }
        }
        return json::serialize(*value);
    };
    EXPECT_EQ(member(0, {"parallel_tool_calls"}), "false");
    EXPECT_EQ(member(0, {"tools", "0", "function", "strict"}), "true");
    EXPECT_EQ(member(1, {"messages", "1", "content"}), "null");
    EXPECT_EQ(member(1, {"messages", "1", "refusal"}), "null");
    EXPECT_EQ(member(1, {"messages", "1", "tool_calls", "0", "id"}), R"("call_1")");
    EXPECT_EQ(member(1, {"messages", "2", "tool_call_id"}), R"("call_1")");
    EXPECT_EQ(member(2, {"messages", "0", "role"}), R"("developer")");
    EXPECT_EQ(member(2, {"response_format", "type"}), R"("json_object")");
    EXPECT_EQ(member(2, {"max_completion_tokens"}), "200");
    EXPECT_EQ(member(2, {"stop"}), R"("\n\n")");
    EXPECT_EQ(member(3, {"response_format", "json_schema", "name"}), R"("design_note")");
    EXPECT_EQ(member(4, {"messages", "0", "content", "1", "type"}), R"("image_url")");
    EXPECT_EQ(member(5, {"stream_options"}), R"({"include_usage":true})");

    // And the SDK understood every answer.
    const json::object& results = report.at("results").as_object();
    EXPECT_EQ(json::serialize(results.at("tool_round_trip")),
              R"({"tool_call":"read_file","answer":"{\"summary\":\"ok\",\"risks\":[]}"})");
    EXPECT_EQ(json::serialize(results.at("stream_with_usage")),
              R"({"text":"Hello","usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})");
    EXPECT_EQ(counter("remote", "stream_input_tokens"), 5u);
}

}  // namespace
}  // namespace quellbox::testing
