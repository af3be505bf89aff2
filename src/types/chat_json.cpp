/*
 * Converts chat requests to and from JSON and reads chat responses. Each record has a RecordTraits
 * table that ties JSON member names to its fields; values a table cannot describe, such as roles
 * and unions, have a Codec of their own that picks the alternative by a tag or by the kind of the
 * value ahead. The union codecs that look twice mark the reader's position and rewind to it.
 * read_request and read_response go through read_document, which starts the codec of the outermost
 * record and then requires the body to end; write_request uses the same tables for writing.
 */
#include "types/chat_json.hpp"

#include <array>
#include <tuple>

#include "types/record_codec.hpp"

namespace quellbox::types {
namespace {

constexpr std::string_view kTextTag = "text";
constexpr std::string_view kImageUrlTag = "image_url";
// Reading a role searches this list, and the names of all five go into the error for an unknown
// one. A role missing here is refused on reading even when the enum has it.
constexpr std::array<MessageRole, 5> kRoles{MessageRole::system, MessageRole::user, MessageRole::assistant,
                                            MessageRole::tool, MessageRole::developer};

}  // namespace

// The order of the entries is the order in which members are written. A member listed here is read
// into its typed field; taking an entry out would leave that field at its default and send the
// member through extra instead.
template <>
struct RecordTraits<ChatCompletionRequest> {
    using R = ChatCompletionRequest;
    static constexpr std::string_view kName = "ChatCompletionRequest";
    static constexpr std::tuple kFields{
        Field{"model", &R::model},
        Field{"messages", &R::messages},
        Field{"temperature", &R::temperature},
        Field{"top_p", &R::top_p},
        Field{"max_tokens", &R::max_tokens},
        Field{"stream", &R::stream},
        Field{"stream_options", &R::stream_options},
        Field{"tools", &R::tools},
        Field{"tool_choice", &R::tool_choice},
        Field{"stop", &R::stop},
    };
    static constexpr auto kRawMembers = &R::extra;
};

template <>
struct RecordTraits<ChatMessage> {
    using R = ChatMessage;
    static constexpr std::string_view kName = "ChatMessage";
    // content needs more than a plain Field, as whether it may be missing depends on another
    // member. The first function allows that for the assistant role only, the second supplies the
    // value to use then: {"role":"assistant"} reads with content Null, while the same object with
    // "user" is refused.
    static constexpr std::tuple kFields{
        Field{"role", &R::role},
        OmissibleField<R, MessageContent>{
            "content", &R::content, [](const R& message) { return message.role == MessageRole::assistant; },
            [] { return MessageContent{MessageContent::Null{}}; }},
        Field{"name", &R::name},
        Field{"tool_call_id", &R::tool_call_id},
        Field{"tool_calls", &R::tool_calls},
    };
    static constexpr auto kRawMembers = &R::extra;
};

template <>
struct RecordTraits<TextPart> {
    static constexpr std::string_view kName = "TextPart";
    // The ContentPart codec finds the tag, rewinds and reads the object again from its opening
    // brace, so "type" comes by a second time and has to be listed. The entry names no field: the
    // constant stands for the value.
    static constexpr std::tuple kFields{
        Tag<TextPart>{"type", kTextTag},
        Field{"text", &TextPart::text},
    };
    static constexpr auto kRawMembers = &TextPart::extra;
};

template <>
struct RecordTraits<ImageUrlPart> {
    static constexpr std::string_view kName = "ImageUrlPart";
    static constexpr std::tuple kFields{
        Tag<ImageUrlPart>{"type", kImageUrlTag},
        Field{"image_url", &ImageUrlPart::image_url},
    };
    static constexpr auto kRawMembers = &ImageUrlPart::extra;
};

template <>
struct RecordTraits<ImageUrl> {
    static constexpr std::string_view kName = "ImageUrl";
    static constexpr std::tuple kFields{
        Field{"url", &ImageUrl::url},
        Field{"detail", &ImageUrl::detail},
    };
    static constexpr auto kRawMembers = &ImageUrl::extra;
};

template <>
struct RecordTraits<StreamOptions> {
    static constexpr std::string_view kName = "StreamOptions";
    static constexpr std::tuple kFields{
        Field{"include_usage", &StreamOptions::include_usage},
    };
    static constexpr auto kRawMembers = &StreamOptions::extra;
};

template <>
struct RecordTraits<Tool> {
    static constexpr std::string_view kName = "Tool";
    static constexpr std::tuple kFields{
        Field{"type", &Tool::type},
        Field{"function", &Tool::function},
    };
    static constexpr auto kRawMembers = &Tool::extra;
};

template <>
struct RecordTraits<ToolFunction> {
    static constexpr std::string_view kName = "ToolFunction";
    static constexpr std::tuple kFields{
        Field{"name", &ToolFunction::name},
        Field{"description", &ToolFunction::description},
        Field{"parameters", &ToolFunction::parameters},
    };
    static constexpr auto kRawMembers = &ToolFunction::extra;
};

template <>
struct RecordTraits<ToolCall> {
    static constexpr std::string_view kName = "ToolCall";
    static constexpr std::tuple kFields{
        Field{"id", &ToolCall::id},
        Field{"type", &ToolCall::type},
        Field{"function", &ToolCall::function},
    };
    static constexpr auto kRawMembers = &ToolCall::extra;
};

template <>
struct RecordTraits<ToolCallFunction> {
    static constexpr std::string_view kName = "ToolCallFunction";
    static constexpr std::tuple kFields{
        Field{"name", &ToolCallFunction::name},
        Field{"arguments", &ToolCallFunction::arguments},
    };
    static constexpr auto kRawMembers = &ToolCallFunction::extra;
};

template <>
struct RecordTraits<ToolChoiceObject> {
    static constexpr std::string_view kName = "ToolChoiceObject";
    static constexpr std::tuple kFields{
        Field{"type", &ToolChoiceObject::type},
        Field{"function", &ToolChoiceObject::function},
    };
    static constexpr auto kRawMembers = &ToolChoiceObject::extra;
};

template <>
struct RecordTraits<ToolChoiceFunction> {
    static constexpr std::string_view kName = "ToolChoiceFunction";
    static constexpr std::tuple kFields{
        Field{"name", &ToolChoiceFunction::name},
    };
    static constexpr auto kRawMembers = &ToolChoiceFunction::extra;
};

// No kRawMembers here or in the two records below: an answer is only read, not written back, so
// unlisted members are skipped instead of kept.
template <>
struct RecordTraits<ChatCompletionResponse> {
    using R = ChatCompletionResponse;
    static constexpr std::string_view kName = "ChatCompletionResponse";
    static constexpr std::tuple kFields{
        Field{"id", &R::id},       Field{"object", &R::object},   Field{"created", &R::created},
        Field{"model", &R::model}, Field{"choices", &R::choices}, Field{"usage", &R::usage},
    };
};

template <>
struct RecordTraits<ChatCompletionChoice> {
    using R = ChatCompletionChoice;
    static constexpr std::string_view kName = "ChatCompletionChoice";
    static constexpr std::tuple kFields{
        Field{"index", &R::index},
        Field{"message", &R::message},
        Field{"finish_reason", &R::finish_reason},
    };
};

template <>
struct RecordTraits<Usage> {
    static constexpr std::string_view kName = "Usage";
    static constexpr std::tuple kFields{
        Field{"prompt_tokens", &Usage::prompt_tokens},
        Field{"completion_tokens", &Usage::completion_tokens},
        Field{"total_tokens", &Usage::total_tokens},
    };
};

namespace {

// A value that fits no alternative of an untagged union is refused only once it has been read whole, so
// that a syntax error further inside it is still reported as such.
ReadStatus no_variant_matched(JsonReader& reader, JsonReader::Mark start, std::string_view name) {
    // The failed attempt may have stopped anywhere inside the value, so the second pass has to
    // start from its beginning.
    reader.rewind(start);
    // For a list of parts, [5] is sound JSON and gets the message below, while [5 without its
    // closing bracket gives the syntax error for a list cut short.
    if (auto status = reader.skip_value(); !status) {
        return status;
    }
    return std::unexpected(
        reader.shape_error("data did not match any variant of untagged enum " + std::string(name)));
}

// The value of the first "type" member of the object ahead, or nothing when it has none. Leaves the
// reader somewhere inside the object; the caller rewinds.
ReadResult<std::optional<std::string>> find_type_tag(JsonReader& reader) {
    // more has three states: an error, true with a key ahead, and false once the closing brace is
    // read. The first and last both end the loop and are told apart after it.
    auto more = reader.begin_object();
    while (more && *more) {
        // The key is a view into the reader's own buffer, so it is compared before anything else
        // is read.
        auto key = reader.read_key();
        if (!key) {
            return std::unexpected(std::move(key.error()));
        }
        if (*key == "type") {
            std::string tag;
            if (auto status = Codec<std::string>::read(reader, tag); !status) {
                return std::unexpected(in_member(std::move(status.error()), "type"));
            }
            // Stops at the first "type"; what follows in the object is checked by whoever reads it
            // after the rewind.
            return tag;
        }
        if (auto status = reader.skip_value(); !status) {
            return std::unexpected(std::move(status.error()));
        }
        more = reader.next_member();
    }
    if (!more) {
        return std::unexpected(std::move(more.error()));
    }
    return std::nullopt;
}

}  // namespace

template <>
struct Codec<MessageRole> {
    static ReadStatus read(JsonReader& reader, MessageRole& role) {
        auto kind = reader.peek();
        if (!kind) {
            return std::unexpected(std::move(kind.error()));
        }
        if (*kind != ValueKind::String) {
            return std::unexpected(reader.invalid_type(*kind, "enum MessageRole"));
        }
        std::string name;
        if (auto status = reader.read_string(name); !status) {
            return status;
        }
        // Filled while searching: only a search that finds nothing reaches the end, and only then
        // are all the names needed, to list them in the error.
        std::array<std::string_view, kRoles.size()> names;
        for (std::size_t i = 0; i < kRoles.size(); ++i) {
            names[i] = to_string(kRoles[i]);
            if (name == names[i]) {
                role = kRoles[i];
                return {};
            }
        }
        return std::unexpected(reader.shape_error(unknown_variant(name, names)));
    }
    // Uses the names that read compares with, so a role written here reads back as itself.
    static void write(JsonWriter& writer, MessageRole role) { writer.string(to_string(role)); }
};

// Written back as it came; read by the ContentPart codec, which tells it apart by its tag.
template <>
struct Codec<OpaquePart> {
    static void write(JsonWriter& writer, const OpaquePart& part) { writer.raw(part.json); }
};

// Tagged by its "type" member, which may come anywhere in the part's object. A part of a type other than
// text and image_url is kept whole, as it came.
template <>
struct Codec<ContentPart> {
    static ReadStatus read(JsonReader& reader, ContentPart& part) {
        auto kind = reader.peek();
        if (!kind) {
            return std::unexpected(std::move(kind.error()));
        }
        if (*kind != ValueKind::Object) {
            return std::unexpected(reader.invalid_type(*kind, "internally tagged enum ContentPart"));
        }
        // The tag may be the last member, yet it decides how the earlier ones are read, so the
        // object is searched once for the tag and then read from here again.
        const JsonReader::Mark start = reader.mark();
        auto tag = find_type_tag(reader);
        if (!tag) {
            return std::unexpected(std::move(tag.error()));
        }
        // Two layers: the outer one holds a read error, checked above, and the inner one is empty
        // when the object has no tag.
        if (!*tag) {
            return std::unexpected(reader.shape_error("missing field `type`"));
        }
        const std::string& name = **tag;
        reader.rewind(start);
        // The alternative is created inside part and filled in place. When its read fails, part is
        // left changed, and the error tells the caller not to use it.
        if (name == kTextTag) {
            return Codec<TextPart>::read(reader, part.emplace<TextPart>());
        }
        if (name == kImageUrlTag) {
            return Codec<ImageUrlPart>::read(reader, part.emplace<ImageUrlPart>());
        }
        // The tag search stopped at "type", so this pass is what checks the rest of the object.
        // The result is a view of the input, hence the copy below.
        auto json = reader.raw_value();
        if (!json) {
            return std::unexpected(std::move(json.error()));
        }
        // name refers to the string moved out here, so it must not be used after this line.
        part.emplace<OpaquePart>(OpaquePart{.type = std::move(**tag), .json = std::string(*json)});
        return {};
    }
    static void write(JsonWriter& writer, const ContentPart& part) {
        // The alternative held picks the Codec by its type; a new kind of part needs a Codec with
        // a write of its own.
        std::visit(
            [&](const auto& alternative) {
                Codec<std::decay_t<decltype(alternative)>>::write(writer, alternative);
            },
            part);
    }
};

// Untagged: a text, else a list of parts. Null is refused here; a message that may have no content
// reads null as Null before it gets here.
template <>
struct Codec<MessageContent> {
    static ReadStatus read(JsonReader& reader, MessageContent& content) {
        const JsonReader::Mark start = reader.mark();
        auto kind = reader.peek();
        if (!kind) {
            return std::unexpected(std::move(kind.error()));
        }
        if (*kind == ValueKind::String) {
            return reader.read_string(content.value.emplace<MessageContent::Text>());
        }
        // An error from the list or its parts is dropped here, and no_variant_matched reads the
        // value again to choose between a syntax error and the general message.
        if (*kind == ValueKind::Array &&
            Codec<MessageContent::Parts>::read(reader, content.value.emplace<MessageContent::Parts>())) {
            return {};
        }
        return no_variant_matched(reader, start, "MessageContent");
    }
    static void write(JsonWriter& writer, const MessageContent& content) {
        if (const auto* text = std::get_if<MessageContent::Text>(&content.value)) {
            writer.string(*text);
        } else if (const auto* parts = std::get_if<MessageContent::Parts>(&content.value)) {
            Codec<MessageContent::Parts>::write(writer, *parts);
        } else {
            writer.null();
        }
    }
};

// Untagged: a mode text, else a ToolChoiceObject.
template <>
struct Codec<ToolChoice> {
    static ReadStatus read(JsonReader& reader, ToolChoice& choice) {
        const JsonReader::Mark start = reader.mark();
        auto kind = reader.peek();
        if (!kind) {
            return std::unexpected(std::move(kind.error()));
        }
        // Any text is taken as a mode, without a check against known names.
        if (*kind == ValueKind::String) {
            return reader.read_string(choice.emplace<std::string>());
        }
        if (*kind == ValueKind::Object &&
            Codec<ToolChoiceObject>::read(reader, choice.emplace<ToolChoiceObject>())) {
            return {};
        }
        return no_variant_matched(reader, start, "ToolChoice");
    }
    static void write(JsonWriter& writer, const ToolChoice& choice) {
        if (const auto* mode = std::get_if<std::string>(&choice)) {
            writer.string(*mode);
        } else {
            Codec<ToolChoiceObject>::write(writer, std::get<ToolChoiceObject>(choice));
        }
    }
};

// One text, else a list of texts; anything else is refused as the list would refuse it.
template <>
struct Codec<Stop> {
    static ReadStatus read(JsonReader& reader, Stop& stop) {
        auto kind = reader.peek();
        if (!kind) {
            return std::unexpected(std::move(kind.error()));
        }
        if (*kind == ValueKind::String) {
            return reader.read_string(stop.emplace<std::string>());
        }
        // No mark and no second pass: the kind alone decides, so the list's own error, which says
        // what is wrong, can be handed on.
        return Codec<std::vector<std::string>>::read(reader, stop.emplace<std::vector<std::string>>());
    }
    static void write(JsonWriter& writer, const Stop& stop) {
        if (const auto* one = std::get_if<std::string>(&stop)) {
            writer.string(*one);
        } else {
            Codec<std::vector<std::string>>::write(writer, std::get<std::vector<std::string>>(stop));
        }
    }
};

namespace {

template <class T>
std::expected<T, ReadError> read_document(std::string_view body) {
    JsonReader reader(body);
    T value{};
    if (auto status = Codec<T>::read(reader, value); !status) {
        return std::unexpected(std::move(status.error()));
    }
    // A complete record followed by more text, such as a second object, is refused; only white
    // space may follow.
    if (auto status = reader.finish(); !status) {
        return std::unexpected(std::move(status.error()));
    }
    return value;
}

}  // namespace

std::expected<ChatCompletionRequest, ReadError> read_request(std::string_view body) {
    return read_document<ChatCompletionRequest>(body);
}

std::string write_request(const ChatCompletionRequest& request) {
    std::string out;
    out.reserve(4096);  // most requests fit; larger ones grow from here instead of from a few bytes
    JsonWriter writer(out);
    Codec<ChatCompletionRequest>::write(writer, request);
    return out;
}

std::expected<ChatCompletionResponse, ReadError> read_response(std::string_view body) {
    return read_document<ChatCompletionResponse>(body);
}

}  // namespace quellbox::types
