#pragma once
// What the mock model servers say in the end-to-end tests: the local LLM's chat completions holding a
// text or a classification, streams given in pieces, and an endpoint on which nothing listens.

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/mock_server.hpp"

namespace quellbox::testing {

// A JSON string literal holding text.
inline std::string json_string(std::string_view text) {
    return boost::json::serialize(boost::json::string(text));
}

// The body of the local LLM's chat completion whose message says `content`.
inline std::string local_completion(std::string_view content) {
    return R"({"id":"c","object":"chat.completion","created":1,"model":"local-model","choices":[{"index":0,)"
           R"("message":{"role":"assistant","content":)" +
           json_string(content) +
           R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
}

// The local LLM's chat completion whose message says `content`.
inline MockReply local_says(std::string_view content) {
    return MockReply::full(200, local_completion(content));
}

// The local LLM's chat completion whose message holds this classification.
inline MockReply classified(std::string_view intent, double confidence = 0.9) {
    return local_says(R"({"intent":")" + std::string(intent) + R"(","confidence":)" +
                      std::to_string(confidence) + R"(,"reasoning":"mock"})");
}

// Whether a request to the local LLM asks it to classify (rather than to answer).
inline bool asks_to_classify(const RecordedRequest& request) {
    return request.body.find("You are an intent classifier") != std::string::npos;
}

// The pieces of a stream, one after the other.
inline std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& part : parts) all += part;
    return all;
}

// A local LLM endpoint that refuses connections.
inline std::string refusing_endpoint() {
    return "http://127.0.0.1:" + std::to_string(refusing_port()) + "/v1/chat/completions";
}

}  // namespace quellbox::testing
