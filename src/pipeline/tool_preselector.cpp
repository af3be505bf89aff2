#include "pipeline/tool_preselector.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "intent/latest_user_message.hpp"
#include "types/unicode_case.hpp"

namespace quellbox::pipeline {
namespace {

constexpr float kSimpleCodeConfidence = 0.8F;

// Matches substrings, not whole words: "count" is also found in "account".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

types::LocalCommand command(std::string name, std::vector<std::string> args) {
    return {.command = std::move(name), .args = std::move(args)};
}

}  // namespace

std::vector<types::LocalCommand> ToolPreSelector::select(
    const types::IntentClassification& classification,
    const std::vector<types::ChatMessage>& messages) const {
    if (!config_.enabled) return {};
    const bool shell = classification.intent == types::Intent::SHELL;
    const bool sure_simple_code = classification.intent == types::Intent::SIMPLE_CODE &&
                                  classification.confidence > kSimpleCodeConfidence;
    if (!shell && !sure_simple_code) return {};
    return extract_commands(messages);
}

std::vector<types::LocalCommand> ToolPreSelector::extract_commands(
    const std::vector<types::ChatMessage>& messages) {
    const types::ChatMessage* last_user = intent::latest_user_message(messages);
    if (last_user == nullptr) return {};
    const std::string text = types::to_lower(last_user->content.text_content());
    auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };

    std::vector<types::LocalCommand> commands;
    if (contains_any(text, {"list", "show", "what's in"})) {
        if (has("src")) {
            commands.push_back(command("ls", {"-la", "src"}));
        } else if (has("test")) {
            commands.push_back(command("ls", {"-la", "tests"}));
        }
    }
    if (contains_any(text, {"count", "how many"}) && has("file")) {
        commands.push_back(command("find", {".", "-type", "f"}));
    }
    return commands;
}

}  // namespace quellbox::pipeline
