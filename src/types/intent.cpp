#include "types/intent.hpp"

#include <array>
#include <utility>

#include "types/unicode_case.hpp"

namespace quellbox::types {
namespace {

constexpr std::array<std::string_view, kIntentCount> kNames{
    "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW", "META", "VISION", "UNKNOWN",
};

constexpr std::array<std::pair<std::string_view, Intent>, 9> kAccepted{{
    {"SHELL", Intent::SHELL},
    {"SIMPLE_CODE", Intent::SIMPLE_CODE},
    {"SIMPLECODE", Intent::SIMPLE_CODE},
    {"DEBUG", Intent::DEBUG},
    {"ARCHITECTURE", Intent::ARCHITECTURE},
    {"EXPLORATION", Intent::EXPLORATION},
    {"REVIEW", Intent::REVIEW},
    {"META", Intent::META},
    {"VISION", Intent::VISION},
}};

}  // namespace

std::string_view to_string(Intent intent) { return kNames[static_cast<std::size_t>(intent)]; }

Intent intent_from_str(std::string_view text) {
    // Upper-casing maps every code point to at least one, so a text of more code points than the longest
    // name has can never match; this bound also keeps huge texts away from ICU's 32-bit lengths.
    constexpr std::size_t kMaxUtf8Length = 4 * std::string_view("ARCHITECTURE").size();
    if (text.size() > kMaxUtf8Length) {
        return Intent::UNKNOWN;
    }
    // Full case mapping with the root locale, so that letters outside ASCII whose capitals are ASCII
    // (the long s of "ſhell") count like their capitals.
    const std::string upper = to_upper(text);
    for (const auto& [name, intent] : kAccepted) {
        if (upper == name) {
            return intent;
        }
    }
    return Intent::UNKNOWN;
}

}  // namespace quellbox::types
