/*
 * Flattens a content to plain text, prints it and searches it.
 */
#include "types/message_content.hpp"

namespace quellbox::types {

std::string MessageContent::text_content() const {
    if (const auto* text = std::get_if<Text>(&value)) {
        return *text;
    }
    const auto* parts = std::get_if<Parts>(&value);
    if (parts == nullptr) {
        return {};
    }
    std::string joined;
    // Tracks whether a text part came before, not whether joined is empty, so an empty first text
    // still gets its separator: the parts "" and "a" give "\na".
    bool first = true;
    for (const ContentPart& part : *parts) {
        if (const auto* text_part = std::get_if<TextPart>(&part)) {
            if (!first) {
                joined.push_back('\n');
            }
            joined += text_part->text;
            first = false;
        }
    }
    return joined;
}

bool MessageContent::contains(std::string_view needle) const {
    // A text content is searched in place: the classifiers probe long pasted texts with many needles.
    if (const auto* text = std::get_if<Text>(&value)) {
        return text->find(needle) != std::string::npos;
    }
    // Joining first lets a needle span two parts: "a\nb" is found in the text parts "a" and "b".
    return text_content().find(needle) != std::string::npos;
}

std::string to_string(const MessageContent& content) { return content.text_content(); }

}  // namespace quellbox::types
