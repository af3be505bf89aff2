#include "types/error_body.hpp"

#include <gtest/gtest.h>

#include "types/json_value.hpp"

namespace quellbox::types {
namespace {

using error::Error;
using error::ErrorKind;

struct KindCase {
    ErrorKind kind;
    unsigned status;
    std::string code;
    std::string prefix;
};

class ErrorKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(ErrorKindTest, ResponseCarriesStatusCodeAndPrefixedMessage) {
    const KindCase& c = GetParam();
    Error error(c.kind, "it \"broke\"\\ \n\x01 ünïcode");
    EXPECT_EQ(error.text(), c.prefix + "it \"broke\"\\ \n\x01 ünïcode");

    ErrorResponse response = to_response(error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, "application/json");
    // "code" comes before "message", compact, non-ASCII unescaped, and the body is valid JSON.
    EXPECT_EQ(response.body.rfind(R"({"error":{"code":")" + c.code + R"(","message":")", 0), 0u)
        << response.body;
    EXPECT_NE(response.body.find("ünïcode"), std::string::npos);
    const auto parsed = read_json_value(response.body);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const JsonValue* inner = parsed->find("error");
    ASSERT_NE(inner, nullptr);
    const JsonValue* message = inner->find("message");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->data(), JsonValue::Data(error.text()));
    EXPECT_EQ(std::get<JsonValue::Object>(parsed->data()).size(), 1u);
    EXPECT_EQ(std::get<JsonValue::Object>(inner->data()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, ErrorKindTest,
    ::testing::Values(KindCase{ErrorKind::Config, 500, "CONFIG_ERROR", "Configuration error: "},
                      KindCase{ErrorKind::Http, 502, "HTTP_ERROR", "HTTP request error: "},
                      KindCase{ErrorKind::Json, 400, "JSON_ERROR", "JSON error: "},
                      KindCase{ErrorKind::Llm, 502, "LLM_ERROR", "LLM inference error: "},
                      KindCase{ErrorKind::Intent, 500, "INTENT_ERROR", "Intent classification error: "},
                      KindCase{ErrorKind::Image, 422, "IMAGE_ERROR", "Image processing error: "},
                      KindCase{ErrorKind::Io, 500, "IO_ERROR", "IO error: "},
                      KindCase{ErrorKind::Timeout, 504, "TIMEOUT_ERROR", "Timeout error: "},
                      KindCase{ErrorKind::InvalidRequest, 400, "INVALID_REQUEST", "Invalid request: "},
                      KindCase{ErrorKind::Upstream, 502, "UPSTREAM_ERROR", "Upstream error: "},
                      KindCase{ErrorKind::Routing, 500, "ROUTING_ERROR", "Routing error: "},
                      KindCase{ErrorKind::ToolExecution, 500, "TOOL_EXECUTION_ERROR",
                               "Tool execution error: "}));

TEST(ErrorBodyTest, EmptyTextKeepsPrefixWithTrailingBlank) {
    EXPECT_EQ(to_response(Error::upstream("")).body,
              R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: "}})");
}

TEST(ErrorBodyTest, AWrappedFailureAnswersWithItsOwnMessageOnly) {
    const error::HttpFailure failure{.message = "error sending request", .causes = {"connect failed"}};
    const ErrorResponse response = to_response(Error::http(failure));
    EXPECT_EQ(response.status, 502u);
    EXPECT_EQ(response.body,
              R"({"error":{"code":"HTTP_ERROR","message":"HTTP request error: error sending request"}})");
}

}  // namespace
}  // namespace quellbox::types
