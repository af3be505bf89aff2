#include "types/json_value.hpp"

#include <algorithm>
#include <type_traits>

#include "error/overloaded.hpp"
#include "types/record_codec.hpp"

namespace quellbox::types {

using error::Overloaded;

// Sorts stably by key, then compacts in place. Stability decides which duplicate survives, so a
// replacement sort must keep equal keys in their given order.
void JsonValue::normalise(Object& members) {
    const auto by_key = [](const Member& a, const Member& b) { return a.first < b.first; };
    // Schema objects are small: an in-place insertion sort spares the buffer that stable_sort allocates.
    constexpr std::size_t kSmall = 16;
    if (members.size() <= kSmall) {
        for (auto it = members.begin(); it != members.end(); ++it) {
            // Everything before it is already sorted. upper_bound finds the slot after any equal
            // key, and rotate moves the member there while shifting the rest up by one;
            // lower_bound would put a later duplicate first and keep the wrong one.
            std::rotate(std::upper_bound(members.begin(), it, *it, by_key), it, it + 1);
        }
    } else {
        std::stable_sort(members.begin(), members.end(), by_key);
    }
    // Of a run of equal keys the last one given stays; both sorts kept them in their given order.
    std::size_t kept = 0;
    // Keys a, a, b: i=0 is skipped because its neighbour is equal, i=1 moves to slot 0, i=2 moves
    // to slot 1, and kept ends at 2. kept never passes i, so the neighbour compared has not been
    // moved from.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i].first == members[i + 1].first) {
            continue;
        }
        // Avoids moving a member onto itself, which could lose its contents.
        if (kept != i) {
            members[kept] = std::move(members[i]);
        }
        ++kept;
    }
    members.resize(kept);
}

JsonValue JsonValue::object(std::vector<Member> members) {
    normalise(members);
    JsonValue value;
    value.data_ = std::move(members);
    return value;
}

const JsonValue* JsonValue::find(std::string_view key) const {
    const auto* members = std::get_if<Object>(&data_);
    if (members == nullptr) {
        return nullptr;
    }
    const auto before = [](const Member& member, std::string_view k) { return member.first < k; };
    const auto found = std::lower_bound(members->begin(), members->end(), key, before);
    return found != members->end() && found->first == key ? &found->second : nullptr;
}

std::optional<double> JsonValue::number() const {
    return std::visit(
        [](const auto& data) -> std::optional<double> {
            using T = std::decay_t<decltype(data)>;
            if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
                return static_cast<double>(data);
            }
            return std::nullopt;
        },
        data_);
}

// On failure the error is returned at once and value keeps whatever was read so far, so callers
// must discard it.
ReadStatus Codec<JsonValue>::read(JsonReader& reader, JsonValue& value) {
    auto kind = reader.peek();
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    switch (*kind) {
        case ValueKind::Null: {
            value.data_ = nullptr;
            return reader.read_null();
        }
        case ValueKind::Boolean: {
            auto read = reader.read_bool();
            if (!read) {
                return std::unexpected(std::move(read.error()));
            }
            value.data_ = *read;
            return {};
        }
        case ValueKind::Number: {
            auto read = reader.read_number();
            if (!read) {
                return std::unexpected(std::move(read.error()));
            }
            // The three Number types are also alternatives of Data, so the assignment keeps the
            // exact type: 1 stays std::uint64_t and -1 stays std::int64_t.
            std::visit([&](auto number) { value.data_ = number; }, *read);
            return {};
        }
        case ValueKind::String:
            return reader.read_string(value.data_.emplace<std::string>());
        case ValueKind::Array: {
            auto& items = value.data_.emplace<JsonValue::Array>();
            auto more = reader.begin_array();
            // The loop ends on an error as well as on the closing bracket; status_of then tells
            // the two apart. The reference from emplace_back stays valid during the nested read,
            // since that call only changes the new element.
            while (more && *more) {
                if (auto status = read(reader, items.emplace_back()); !status) {
                    return status;
                }
                more = reader.next_element();
            }
            return status_of(std::move(more));
        }
        case ValueKind::Object: {
            auto& members = value.data_.emplace<JsonValue::Object>();
            auto more = reader.begin_object();
            while (more && *more) {
                auto key = reader.read_key();
                if (!key) {
                    return std::unexpected(std::move(key.error()));
                }
                // The key is copied before the value is read, because its view lasts only until
                // the next read_key, which a nested object would call.
                if (auto status = read(reader, members.emplace_back(std::string(*key), JsonValue{}).second);
                    !status) {
                    return status;
                }
                more = reader.next_member();
            }
            if (!more) {
                return std::unexpected(std::move(more.error()));
            }
            JsonValue::normalise(members);
            return {};
        }
    }
    return {};
}

void Codec<JsonValue>::write(JsonWriter& writer, const JsonValue& value) {
    // The generic lambda takes the two integer types and double; the others match a non-template
    // overload, which is preferred.
    std::visit(Overloaded{
                   [&](std::nullptr_t) { writer.null(); },
                   [&](bool b) { writer.boolean(b); },
                   [&](auto number) { writer.number(number); },
                   [&](const std::string& text) { writer.string(text); },
                   [&](const JsonValue::Array& items) {
                       writer.put('[');
                       for (std::size_t i = 0; i < items.size(); ++i) {
                           if (i != 0) {
                               writer.put(',');
                           }
                           write(writer, items[i]);
                       }
                       writer.put(']');
                   },
                   [&](const JsonValue::Object& members) {
                       writer.put('{');
                       for (std::size_t i = 0; i < members.size(); ++i) {
                           if (i != 0) {
                               writer.put(',');
                           }
                           writer.key(members[i].first);
                           write(writer, members[i].second);
                       }
                       writer.put('}');
                   },
               },
               value.data());
}

std::expected<JsonValue, ReadError> read_json_value(std::string_view text) {
    JsonReader reader(text);
    JsonValue value;
    if (auto status = Codec<JsonValue>::read(reader, value); !status) {
        return std::unexpected(std::move(status.error()));
    }
    // Without this check, input such as `1 2` would be accepted as 1.
    if (auto status = reader.finish(); !status) {
        return std::unexpected(std::move(status.error()));
    }
    return value;
}

std::string write_json_value(const JsonValue& value) {
    std::string out;
    JsonWriter writer(out);
    Codec<JsonValue>::write(writer, value);
    return out;
}

}  // namespace quellbox::types
