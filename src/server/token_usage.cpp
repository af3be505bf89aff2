#include "server/token_usage.hpp"

#include "types/json_reader.hpp"

namespace quellbox::server {
namespace {

using types::JsonReader;
using types::ReadStatus;
using types::ValueKind;

// The answer is read straight from its bytes, without building its tree, and checked whole as the wire
// records are: a relayed answer is read once per request, and only three members of it matter. Where a
// member is repeated, the last one counts, as in a parsed tree.

// A member that holds an object, read member by member; a value of another kind is skipped.
template <class OnMember>
ReadStatus read_members(JsonReader& reader, OnMember on_member) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != ValueKind::Object) return reader.skip_value();
    auto more = reader.begin_object();
    while (more && *more) {
        auto key = reader.read_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (ReadStatus status = on_member(*key); !status) return status;
        more = reader.next_member();
    }
    return types::status_of(std::move(more));
}

// A count is a non-negative integer; "-0", which reads as a float, is the integer 0 all the same.
ReadStatus read_count(JsonReader& reader, std::optional<std::uint64_t>& count) {
    count.reset();
    auto kind = reader.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != ValueKind::Number) return reader.skip_value();
    const char* start = reader.mark().position;
    auto number = reader.read_number();
    if (!number) return std::unexpected(std::move(number.error()));
    if (const auto* value = std::get_if<std::uint64_t>(&*number)) {
        count = *value;
    } else if (std::string_view(start, reader.mark().position) == "-0") {
        count = 0;
    }
    return {};
}

ReadStatus read_usage(JsonReader& reader, TokenUsage& usage) {
    usage.prompt_tokens.reset();
    usage.completion_tokens.reset();
    return read_members(reader, [&](std::string_view key) {
        if (key == "prompt_tokens") return read_count(reader, usage.prompt_tokens);
        if (key == "completion_tokens") return read_count(reader, usage.completion_tokens);
        return reader.skip_value();
    });
}

ReadStatus read_choices(JsonReader& reader, bool& has_choices) {
    has_choices = false;
    auto kind = reader.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != ValueKind::Array) return reader.skip_value();
    auto more = reader.begin_array();
    has_choices = more && *more;
    while (more && *more) {
        if (ReadStatus status = reader.skip_value(); !status) return status;
        more = reader.next_element();
    }
    return types::status_of(std::move(more));
}

}  // namespace

TokenUsage read_token_usage(std::string_view json) { return read_answer(json).usage; }

AnswerReading read_answer(std::string_view json) {
    JsonReader reader(json);
    AnswerReading reading;
    const ReadStatus status = read_members(reader, [&](std::string_view key) {
        if (key == "usage") return read_usage(reader, reading.usage);
        if (key == "choices") return read_choices(reader, reading.has_choices);
        return reader.skip_value();
    });
    // Whatever follows the document makes the text other than JSON.
    if (!status || !reader.finish()) return {};
    reading.usage.parsed = true;
    return reading;
}

}  // namespace quellbox::server
