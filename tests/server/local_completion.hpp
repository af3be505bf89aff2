#pragma once
// The fixed completion of a request answered locally, checked whole: its created time within the test's
// run, the estimated prompt tokens and the local answer's headers. Response is any test response with a
// status, a body and header look-ups.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value_to.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace quellbox::testing {

inline std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

template <class Response>
void expect_local_completion(const Response& response, std::uint64_t before, std::uint64_t prompt_tokens) {
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_FALSE(response.header("x-quellbox-request-id"));
    const std::uint64_t created =
        boost::json::value_to<std::uint64_t>(boost::json::parse(response.body).at("created"));
    EXPECT_GE(created, before);
    EXPECT_LE(created, unix_now());
    EXPECT_EQ(
        response.body,
        R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by QUELLBOX.",)"
        R"("role":"assistant"}}],"created":)" +
            std::to_string(created) +
            R"(,"id":"quellbox-local","model":"local-model","object":"chat.completion","usage":{"completion_tokens":8,)"
            R"("prompt_tokens":)" +
            std::to_string(prompt_tokens) + R"(,"total_tokens":)" + std::to_string(prompt_tokens + 8) + "}}");
}

}  // namespace quellbox::testing
