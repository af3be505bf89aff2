#pragma once
// MessageContent: what a chat message says: one text, a list of content parts (texts, image references
// and parts of other types, kept as they came), or nothing (null); with the plain-text view that the
// classifiers, the compression stage and the proxy paths read. Plain copyable values.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/raw_members.hpp"

namespace quellbox::types {

struct ImageUrl {
    std::string url;
    std::optional<std::string> detail;
    RawMembers extra;

    bool operator==(const ImageUrl&) const = default;
};

// The content part tagged "text".
struct TextPart {
    std::string text;
    RawMembers extra;

    bool operator==(const TextPart&) const = default;
};

// The content part tagged "image_url".
struct ImageUrlPart {
    ImageUrl image_url;
    RawMembers extra;

    bool operator==(const ImageUrlPart&) const = default;
};

// A content part of any other type ("input_audio", "file", "refusal", ...): passed on as it came.
struct OpaquePart {
    std::string type;
    std::string json;  // the whole part object, the bytes as received

    bool operator==(const OpaquePart&) const = default;
};

using ContentPart = std::variant<TextPart, ImageUrlPart, OpaquePart>;

struct MessageContent {
    using Text = std::string;
    using Parts = std::vector<ContentPart>;
    using Null = std::monostate;

    std::variant<Text, Parts, Null> value;

    // Text: the text itself. Parts: the texts of the text parts joined by "\n"; other parts add nothing,
    // not even a separator. Null: the empty text.
    std::string text_content() const;
    // Whether needle occurs in text_content() as a contiguous byte substring; the empty needle always does.
    bool contains(std::string_view needle) const;

    bool operator==(const MessageContent&) const = default;
};

// The display form of a content: its text_content().
std::string to_string(const MessageContent& content);

}  // namespace quellbox::types
