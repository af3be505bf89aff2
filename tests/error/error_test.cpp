#include "error/error.hpp"

#include <gtest/gtest.h>

namespace quellbox::error {
namespace {

TEST(ErrorTest, WrappedFailuresKeepTheirCauseAndShowOnlyTheirOwnMessage) {
    HttpFailure failure{.message = "error sending request",
                        .causes = {"connect failed", "Connection refused"}};
    Error http = Error::http(failure);
    EXPECT_TRUE(http.has_cause());
    EXPECT_EQ(http.text(), "HTTP request error: error sending request");

    Error config = Error::config(error::ConfigError::validation("server.bind must not be empty"));
    EXPECT_TRUE(config.has_cause());
    EXPECT_EQ(config.text(), "Configuration error: Invalid configuration: server.bind must not be empty");
    EXPECT_FALSE(Error::upstream("x").has_cause());
}

TEST(ErrorTest, DiagnosticFormNestsPayloadForms) {
    EXPECT_EQ(Error::upstream("say \"hi\"\\").diagnostic(), R"(Upstream("say \"hi\"\\"))");
    EXPECT_EQ(
        Error::config(error::ConfigError::validation("Invalid bind address: invalid socket address syntax"))
            .diagnostic(),
        R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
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
    EXPECT_EQ(
        not_found.display(),
        "Configuration file not found: Configuration file not found: \"quellbox.yaml\". Create one from "
        "config/default.yaml");
    EXPECT_EQ(
        not_found.debug(),
        R"(NotFound("Configuration file not found: \"quellbox.yaml\". Create one from config/default.yaml"))");
    EXPECT_FALSE(not_found.has_cause());
    EXPECT_EQ(ConfigError::parse("bad").display(), "Failed to parse configuration: bad");
    EXPECT_TRUE(ConfigError::parse("bad").has_cause());
    EXPECT_EQ(ConfigError::file_read(error::IoFailure::custom("nope")).display(),
              "Failed to read configuration file: nope");
}

}  // namespace
}  // namespace quellbox::error
