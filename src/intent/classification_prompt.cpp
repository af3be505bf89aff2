#include "intent/classification_prompt.hpp"

#include <fmt/format.h>

#include <limits>

#include "intent/intent_classifier.hpp"

namespace quellbox::intent {
namespace {

constexpr std::string_view kRequestHeading = "\n\nUser request:\n";
constexpr std::uint64_t kBytesPerToken = 3;

// In UTF-8, bytes of the form 10xxxxxx continue a character, so a cut just before one would split
// it.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The head ends, and the tail starts, at a character's first byte.
std::size_t back_to_character(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && continuation_byte(text[at])) --at;
    return at;
}
std::size_t on_to_character(std::string_view text, std::size_t at) {
    while (at < text.size() && continuation_byte(text[at])) ++at;
    return at;
}

}  // namespace

std::size_t request_text_budget(std::uint64_t max_context) {
    const std::uint64_t context_bytes =
        max_context > std::numeric_limits<std::uint64_t>::max() / kBytesPerToken
            ? std::numeric_limits<std::uint64_t>::max()
            : max_context * kBytesPerToken;
    const std::uint64_t own =
        kClassifierPrompt.size() + kRequestHeading.size() + kClassifierSystemPrompt.size();
    if (context_bytes <= own) return 0;
    const std::uint64_t budget = context_bytes - own;
    return budget > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                            : static_cast<std::size_t>(budget);
}

std::string classification_user_text(std::string_view request, std::uint64_t max_context) {
    const std::size_t budget = request_text_budget(max_context);
    std::string text;
    if (request.size() <= budget) {
        text.reserve(kClassifierPrompt.size() + kRequestHeading.size() + request.size());
        text.append(kClassifierPrompt).append(kRequestHeading).append(request);
        return text;
    }
    // The marker's figure is at most as long as the request's size, so reserving for that keeps it
    // within the budget whatever is left out.
    const std::size_t marker_room = fmt::formatted_size("\n[... {} bytes left out ...]\n", request.size());
    // When the marker alone uses up the budget, room is 0: head and tail are empty and only the
    // marker stands for the request.
    const std::size_t room = budget > marker_room ? budget - marker_room : 0;
    // For 10000 ASCII bytes and a budget of 1000, the marker takes 32 and room is 968: the head is
    // bytes 0 to 483, the tail starts at 9516, and 9032 bytes are left out. With an odd room the
    // tail gets the extra byte.
    const std::size_t head_end = back_to_character(request, room / 2);
    const std::size_t tail_start = on_to_character(request, request.size() - (room - room / 2));
    const std::string_view head = request.substr(0, head_end);
    const std::string_view tail = request.substr(tail_start);

    text.reserve(kClassifierPrompt.size() + kRequestHeading.size() + head.size() + marker_room + tail.size());
    text.append(kClassifierPrompt).append(kRequestHeading).append(head);
    fmt::format_to(std::back_inserter(text), "\n[... {} bytes left out ...]\n", tail_start - head_end);
    text.append(tail);
    return text;
}

// Plain text is read in place. Other content goes through text_content(), whose result need only
// last until the call returns, as the built string owns its bytes.
std::string classification_user_text(const types::MessageContent& content, std::uint64_t max_context) {
    if (const auto* text = std::get_if<types::MessageContent::Text>(&content.value)) {
        return classification_user_text(std::string_view(*text), max_context);
    }
    return classification_user_text(std::string_view(content.text_content()), max_context);
}

}  // namespace quellbox::intent
