/*
 * Checks how errors are turned into text for different readers: the plain message, the HTTP
 * response with its JSON body, and the nested diagnostic form. A table runs each listed
 * `ErrorKind` through `to_response`, and the remaining tests cover wrapped failures, cause chains
 * and `ConfigError` on its own. Wrapping adds a prefix at each level, so the expected strings show
 * which layer contributed which words.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace quellbox::error {
namespace {

// What a client sees for one kind. `prefix` includes the colon and the blank, because the message
// is appended directly to it.
struct KindCase {
    ErrorKind kind;
    unsigned status;
    std::string code;
    std::string prefix;
};

class ErrorKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(ErrorKindTest, ResponseCarriesStatusCodeAndPrefixedMessage) {
    const KindCase& c = GetParam();
    // The sample mixes what JSON has to escape, namely a quote, a backslash, a newline and a
    // control character, with letters beyond ASCII that should pass through as they are.
    Error error(c.kind, "it \"broke\"\\ \n\x01 ünïcode");
    // `text()` holds the unescaped form; escaping belongs to the response body alone.
    EXPECT_EQ(error.text(), c.prefix + "it \"broke\"\\ \n\x01 ünïcode");

    ErrorResponse response = to_response(error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, "application/json");
    // "code" comes before "message", compact, non-ASCII unescaped, and the body is valid JSON.
    EXPECT_EQ(response.body.rfind(R"({"error":{"code":")" + c.code + R"(","message":")", 0), 0u) << response.body;
    EXPECT_NE(response.body.find("ünïcode"), std::string::npos);
    // Throws on malformed JSON, which fails the test, so a missed escape is caught here.
    boost::json::value parsed = boost::json::parse(response.body);
    // Round trip: parsing the body must give back exactly the text that went in.
    EXPECT_EQ(parsed.at("error").at("message").as_string(), error.text());
    // The two size checks keep extra members out of the body at both levels.
    EXPECT_EQ(parsed.as_object().size(), 1u);
    EXPECT_EQ(parsed.at("error").as_object().size(), 2u);
}

// 400 and 422 blame the request, 502 and 504 stand for a failed or slow backend, and the others
// are 500. A new kind needs its own row, since the table isn't derived from the enum.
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
                      KindCase{ErrorKind::ToolExecution, 500, "TOOL_EXECUTION_ERROR", "Tool execution error: "}));

TEST(ErrorTest, EmptyTextKeepsPrefixWithTrailingBlank) {
    // The blank after the colon stays even with nothing behind it; the message isn't trimmed.
    EXPECT_EQ(to_response(Error::upstream("")).body, R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: "}})");
}

TEST(ErrorTest, WrappedFailuresKeepTheirCauseAndShowOnlyTheirOwnMessage) {
    // Two causes are supplied so that the check on `text()` can show that neither leaks into the
    // message.
    HttpFailure failure{.message = "error sending request", .causes = {"connect failed", "Connection refused"}};
    Error http = Error::http(failure);
    EXPECT_TRUE(http.has_cause());
    EXPECT_EQ(http.text(), "HTTP request error: error sending request");
    EXPECT_EQ(to_response(http).status, 502u);

    Error config = Error::config(error::ConfigError::validation("server.bind must not be empty"));
    EXPECT_TRUE(config.has_cause());
    // Two prefixes in a row: the first from `Error`, the second from the wrapped `ConfigError`.
    EXPECT_EQ(config.text(), "Configuration error: Invalid configuration: server.bind must not be empty");
    // An error built from bare text has nothing wrapped, hence no cause.
    EXPECT_FALSE(Error::upstream("x").has_cause());
}

TEST(ErrorTest, DiagnosticFormNestsPayloadForms) {
    // The kind's name surrounds the payload, which is quoted with its quotes and backslashes
    // escaped.
    EXPECT_EQ(Error::upstream("say \"hi\"\\").diagnostic(), R"(Upstream("say \"hi\"\\"))");
    EXPECT_EQ(Error::config(error::ConfigError::validation("Invalid bind address: invalid socket address syntax"))
                  .diagnostic(),
              R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
    // `rfind` with position 0 can match only at the start, so this is a prefix test. The 98 is the
    // Linux number for `EADDRINUSE`; other systems use different ones.
    EXPECT_EQ(Error::io(IoFailure::from_errno(EADDRINUSE)).diagnostic().rfind("Io(Os { code: 98", 0), 0u);
}

TEST(ErrorChainTest, JoinsMessagesOutermostFirst) {
    // Without causes there is no arrow, just the message.
    EXPECT_EQ(error_chain(HttpFailure{.message = "alone"}), "alone");
    // The second `b` must stay: repeated messages aren't collapsed.
    EXPECT_EQ(error_chain(HttpFailure{.message = "a", .causes = {"b", "c", "b"}}),
              "a \u2192 b \u2192 c \u2192 b");
}

TEST(ConfigErrorTest, DisplayAndDebugForms) {
    ConfigError not_found = ConfigError::not_found(
        "Configuration file not found: \"quellbox.yaml\". Create one from config/default.yaml");
    // `display()` adds its prefix without looking at the message, so a message that opens with the
    // same words shows them twice.
    EXPECT_EQ(not_found.display(),
              "Configuration file not found: Configuration file not found: \"quellbox.yaml\". Create one from "
              "config/default.yaml");
    // The debug form leaves the prefix out and gives the variant's name with the escaped message.
    EXPECT_EQ(not_found.debug(),
              R"(NotFound("Configuration file not found: \"quellbox.yaml\". Create one from config/default.yaml"))");
    EXPECT_FALSE(not_found.has_cause());
    EXPECT_EQ(ConfigError::parse("bad").display(), "Failed to parse configuration: bad");
    // Parse errors report a cause even when built from text, whereas `not_found` doesn't.
    EXPECT_TRUE(ConfigError::parse("bad").has_cause());
    EXPECT_EQ(ConfigError::file_read(error::IoFailure::custom("nope")).display(),
              "Failed to read configuration file: nope");
}

}  // namespace
}  // namespace quellbox::error
