#pragma once
// MessageContent: what a chat message says, either one text or a list of content parts (texts and image
// references), with the plain-text view that the classifiers, the compression stage and the proxy paths
// read. Plain copyable values.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quellbox::types {

struct ImageUrl {
    std::string url;
    std::optional<std::string> detail;

    bool operator==(const ImageUrl&) const = default;
};

// The content part tagged "text".
struct TextPart {
    std::string text;

    bool operator==(const TextPart&) const = default;
};

// The content part tagged "image_url".
struct ImageUrlPart {
    ImageUrl image_url;

    bool operator==(const ImageUrlPart&) const = default;
};

using ContentPart = std::variant<TextPart, ImageUrlPart>;

struct MessageContent {
    using Text = std::string;
    using Parts = std::vector<ContentPart>;

    std::variant<Text, Parts> value;

    // Text: the text itself. Parts: the texts of the text parts joined by "\n"; image parts add nothing,
    // not even a separator.
    std::string text_content() const;
    // Whether needle occurs in text_content() as a contiguous byte substring; the empty needle always does.
    bool contains(std::string_view needle) const;

    bool operator==(const MessageContent&) const = default;
};

// The display form of a content: its text_content().
std::string to_string(const MessageContent& content);

}  // namespace quellbox::types
