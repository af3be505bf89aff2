#pragma once
// Intent: what kind of work a chat request asks for, and IntentClassification, a classifier's verdict.
// The enumerators' order is their index, used wherever a table is indexed by intent. Plain values;
// the functions are pure and may be called from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quellbox::types {

enum class Intent { SHELL, SIMPLE_CODE, DEBUG, ARCHITECTURE, EXPLORATION, REVIEW, META, VISION, UNKNOWN };

inline constexpr std::size_t kIntentCount = 9;

// "SHELL", "SIMPLE_CODE", ..., "UNKNOWN".
std::string_view to_string(Intent intent);

// The intent named by text after full Unicode upper-casing ("simplecode" and "SIMPLE_CODE" name
// SIMPLE_CODE); nothing is trimmed. Any other text, "UNKNOWN" included, gives UNKNOWN. Never fails.
Intent intent_from_str(std::string_view text);

struct IntentClassification {
    Intent intent = Intent::UNKNOWN;
    // From 0.0 to 1.0 as the classifiers produce it, except a local-LLM answer, which is taken unclamped.
    float confidence = 0.0F;
    std::string reasoning;
    // A finer label from the local-LLM classifier; the keyword classifier leaves it absent.
    std::optional<std::string> sub_intent;

    bool operator==(const IntentClassification&) const = default;
};

}  // namespace quellbox::types
