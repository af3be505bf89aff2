/*
 * Holds the parts of the record codecs that need no template in the header: scalar readers, error
 * paths, unlisted members and the wording for unknown variants. The scalar readers peek at the
 * kind first, so that a mismatch is reported with the type expected, and the bool, float and
 * unsigned ones assign their target only on success. Error paths grow from the inside out, as each
 * enclosing level adds its step to the error on its way back.
 */
#include "types/record_codec.hpp"

#include <limits>

namespace quellbox::types {
namespace {

// Adds a step in front of a path: a key is separated by a dot from a following key, an index is not.
ReadError prepend(ReadError error, std::string step) {
    // For a failure in messages[2].content, "[2]" goes in front of "content" with a dot, giving
    // "[2].content"; "messages" then goes in front without one, because the path now starts with a
    // bracket.
    if (!error.path.empty() && error.path.front() != '[') {
        step.push_back('.');
    }
    step += error.path;
    error.path = std::move(step);
    return error;
}

template <class Unsigned>
ReadStatus read_unsigned(JsonReader& reader, Unsigned& value, std::string_view expected) {
    auto kind = reader.peek();
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    if (*kind != ValueKind::Number) {
        return std::unexpected(reader.invalid_type(*kind, expected));
    }
    auto number = reader.read_number();
    if (!number) {
        return std::unexpected(std::move(number.error()));
    }
    // Tested before the range so that a number held as double is reported as an invalid type, not
    // as an invalid value.
    if (std::holds_alternative<double>(*number)) {
        return std::unexpected(
            reader.shape_error("invalid type: " + describe(*number) + ", expected " + std::string(expected)));
    }
    // The pointer is null for a number held as anything but uint64, which the range test must not
    // dereference.
    const auto* magnitude = std::get_if<std::uint64_t>(&*number);
    if (magnitude == nullptr || *magnitude > std::numeric_limits<Unsigned>::max()) {
        return std::unexpected(reader.shape_error("invalid value: " + describe(*number) + ", expected " +
                                                  std::string(expected)));
    }
    value = static_cast<Unsigned>(*magnitude);
    return {};
}

}  // namespace

ReadError in_member(ReadError error, std::string_view key) {
    return prepend(std::move(error), std::string(key));
}

ReadError in_element(ReadError error, std::size_t index) {
    std::string step(1, '[');
    step += std::to_string(index);
    step += ']';
    return prepend(std::move(error), std::move(step));
}

// The entry is appended before its value is read, so a failure leaves it in members with an empty
// value. Repeated keys are not refused here: each one gets its own entry, in order.
ReadStatus keep_raw_member(JsonReader& reader, RawMembers& members, std::string_view key) {
    RawMember& member = members.emplace_back();
    member.key = key;  // copied first: the key's view ends with the next key read inside the value
    auto value = reader.raw_value();
    if (!value) {
        return std::unexpected(in_member(std::move(value.error()), member.key));
    }
    member.value = *value;
    return {};
}

// The flag turns true after the first member, so two raw members with no listed ones before them
// get a single comma between them.
void write_raw_members(JsonWriter& writer, const RawMembers& members, bool written) {
    for (const RawMember& member : members) {
        if (written) {
            writer.put(',');
        }
        writer.key(member.key);
        writer.raw(member.value);
        written = true;
    }
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> names) {
    const auto quoted = [](std::string_view name) {
        std::string text(1, '`');
        text += name;
        text += '`';
        return text;
    };
    std::string message = "unknown variant " + quoted(value) + ", expected ";
    // Only exactly two names take the "or" form; a single name still reads "expected one of `a`".
    if (names.size() == 2) {
        return message + quoted(names[0]) + " or " + quoted(names[1]);
    }
    message += "one of ";
    bool first = true;
    for (std::string_view name : names) {
        if (!first) {
            message += ", ";
        }
        message += quoted(name);
        first = false;
    }
    return message;
}

ReadStatus Codec<std::string>::read(JsonReader& reader, std::string& value) {
    auto kind = reader.peek();
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    // Null is refused here like any other kind: an optional member handles null before it gets
    // this far, and an omissible one holds on to this error until its record is whole.
    if (*kind != ValueKind::String) {
        return std::unexpected(reader.invalid_type(*kind, "a string"));
    }
    return reader.read_string(value);
}

ReadStatus Codec<bool>::read(JsonReader& reader, bool& value) {
    auto kind = reader.peek();
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    if (*kind != ValueKind::Boolean) {
        return std::unexpected(reader.invalid_type(*kind, "a boolean"));
    }
    auto read = reader.read_bool();
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    value = *read;
    return {};
}

ReadStatus Codec<float>::read(JsonReader& reader, float& value) {
    auto kind = reader.peek();
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    if (*kind != ValueKind::Number) {
        return std::unexpected(reader.invalid_type(*kind, "f32"));
    }
    auto number = reader.read_number();
    if (!number) {
        return std::unexpected(std::move(number.error()));
    }
    // Any JSON number is taken, narrowed as a cast narrows it (beyond the float range: infinity).
    value = std::visit([](auto n) { return static_cast<float>(n); }, *number);
    return {};
}

// The target's width sets the upper bound: 4294967295 is taken, 4294967296 is refused.
ReadStatus Codec<std::uint32_t>::read(JsonReader& reader, std::uint32_t& value) {
    return read_unsigned(reader, value, "u32");
}

ReadStatus Codec<std::uint64_t>::read(JsonReader& reader, std::uint64_t& value) {
    return read_unsigned(reader, value, "u64");
}

}  // namespace quellbox::types
