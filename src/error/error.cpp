#include "error/error.hpp"

#include <array>

#include "error/debug_quote.hpp"
#include "error/overloaded.hpp"

namespace quellbox::error {
namespace {

// Rows must stand in the order of ErrorKind, because info() uses the enumerator's value as the
// index. The compiler rejects a surplus row, but a missing one would leave an empty entry and a
// swapped pair would go unnoticed.
constexpr std::array<ErrorKindInfo, kErrorKindCount> kKinds{{
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
}};

}  // namespace

const ErrorKindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Accepts any kind, so even a Config error may hold plain text. That is why text() and
// diagnostic() choose by the payload's type and not by kind_.
Error::Error(ErrorKind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

// A wrapped failure keeps its own prefix after the kind's: "Configuration error: Invalid
// configuration: " and then the text. A payload type added without a lambda here does not compile.
std::string Error::text() const {
    std::string payload_text = std::visit(Overloaded{
                                              [](const std::string& text) { return text; },
                                              [](const ConfigError& e) { return e.display(); },
                                              [](const HttpFailure& f) { return f.message; },
                                              [](const JsonFailure& f) { return f.message; },
                                              [](const IoFailure& f) { return f.message; },
                                          },
                                          payload_);
    return std::string(info(kind_).prefix) + payload_text;
}

// Forms nest, as in Config(Validation("...")), with the quotes coming from the innermost payload.
std::string Error::diagnostic() const {
    std::string inner = std::visit(Overloaded{
                                       [](const std::string& text) { return debug_quote(text); },
                                       [](const ConfigError& e) { return e.debug(); },
                                       [](const HttpFailure& f) { return f.diagnostic(); },
                                       [](const JsonFailure& f) { return f.diagnostic(); },
                                       [](const IoFailure& f) { return f.diagnostic(); },
                                   },
                                   payload_);
    return std::string(info(kind_).name) + "(" + inner + ")";
}

std::string error_chain(const HttpFailure& failure) {
    // With no causes the result is the message alone.
    std::string chain = failure.message;
    for (const std::string& cause : failure.causes) {
        chain += " \u2192 ";
        chain += cause;
    }
    return chain;
}

std::string HttpFailure::diagnostic() const {
    std::string kind = connect   ? "Connect"
                       : timeout ? "Timeout"
                       : body    ? "Body"
                       : decode  ? "Decode"
                                 : "Request";
    std::string out = "HttpFailure { kind: " + kind + ", url: " + debug_quote(url) + ", source: [";
    for (std::size_t i = 0; i < causes.size(); ++i) {
        if (i) out += ", ";
        out += debug_quote(causes[i]);
    }
    out += "], message: " + debug_quote(message) + " }";
    return out;
}

std::string JsonFailure::diagnostic() const {
    return "Error(" + debug_quote(message) + ", line: " + std::to_string(line) +
           ", column: " + std::to_string(column) + ")";
}

}  // namespace quellbox::error
