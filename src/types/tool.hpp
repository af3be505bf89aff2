#pragma once
// The tool records of a chat request: the tools offered to the model (Tool, ToolFunction), the calls an
// assistant turn made (ToolCall, ToolCallFunction) and the client's tool choice (ToolChoice). Plain
// copyable values.

#include <string>
#include <variant>

#include "types/json_value.hpp"
#include "types/raw_members.hpp"

namespace quellbox::types {

struct ToolFunction {
    std::string name;
    std::string description;
    // The parameter schema as sent; an explicit null is kept.
    JsonValue parameters;
    RawMembers extra;

    bool operator==(const ToolFunction&) const = default;
};

struct Tool {
    std::string type;  // any text is accepted
    ToolFunction function;
    RawMembers extra;

    bool operator==(const Tool&) const = default;
};

struct ToolCallFunction {
    std::string name;
    std::string arguments;  // one JSON-encoded text, not parsed
    RawMembers extra;

    bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
    std::string id;
    std::string type;
    ToolCallFunction function;
    RawMembers extra;

    bool operator==(const ToolCall&) const = default;
};

struct ToolChoiceFunction {
    std::string name;
    RawMembers extra;

    bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
    std::string type;
    ToolChoiceFunction function;
    RawMembers extra;

    bool operator==(const ToolChoiceObject&) const = default;
};

// A mode ("auto", "none", "required" or any other text) or a named function.
using ToolChoice = std::variant<std::string, ToolChoiceObject>;

}  // namespace quellbox::types
