#pragma once
// Codec<T>: how a value of type T is read from a JsonReader and written to a JsonWriter. Records are
// described declaratively: RecordTraits<R> names the record (for "struct R" in messages) and lists its
// members in written order as a tuple of Field (key and member pointer), OmissibleField (a member that
// only some records may leave out) and, for a variant written as an object, one Tag (key and the
// variant's name, written first). A member held in std::optional is optional: missing or null reads as
// absent, and an absent one is not written. Every other member is required. A record whose traits name
// a RawMembers member in kRawMembers keeps the members it does not list there and writes them back after
// its listed ones; other records skip them. Reading a record: members in any order, a repeated listed
// one refused, the first missing required one (in member order) reported. Errors name the member path
// on the way out. Internal to the types module; stateless.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "types/json_reader.hpp"
#include "types/json_value.hpp"
#include "types/json_writer.hpp"
#include "types/raw_members.hpp"

namespace quellbox::types {

template <class T>
struct Codec;

template <class Record, class T>
struct Field {
    std::string_view key;
    T Record::*member;
};
// Spelled out for compilers without aggregate deduction (the clang of the fuzz build).
template <class Record, class T>
Field(std::string_view, T Record::*) -> Field<Record, T>;

// A member that may be missing or null when `allowed` holds for the record read whole; it then reads as
// none(). When it does not hold, the member is refused as a required one: a missing one as missing, a
// null one with the error its own codec gives for null, where the null stood.
template <class Record, class T>
struct OmissibleField {
    std::string_view key;
    T Record::*member;
    bool (*allowed)(const Record&);
    T (*none)();
};

template <class Record>
struct Tag {
    std::string_view key;
    std::string_view value;
};

template <class Record>
struct RecordTraits;

template <class T>
concept DescribedRecord = requires {
    RecordTraits<T>::kName;
    RecordTraits<T>::kFields;
};

template <class T>
concept KeepsRawMembers = requires(T& record) {
    { record.*RecordTraits<T>::kRawMembers } -> std::same_as<RawMembers&>;
};

// The error of a value read below a member or an element, with that step added in front of its path.
ReadError in_member(ReadError error, std::string_view key);
ReadError in_element(ReadError error, std::size_t index);

// Reads the value of the member `key` that the record does not list into members, as it stands.
ReadStatus keep_raw_member(JsonReader& reader, RawMembers& members, std::string_view key);
// Writes members after `written` listed ones, each preceded by a comma when something came before.
void write_raw_members(JsonWriter& writer, const RawMembers& members, bool written);

// "unknown variant `developer`, expected one of `system`, `user`, `assistant`, `tool`"; two names are
// joined by "or".
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names);

template <>
struct Codec<std::string> {
    static ReadStatus read(JsonReader& reader, std::string& value);
    static void write(JsonWriter& writer, const std::string& value) { writer.string(value); }
};

template <>
struct Codec<bool> {
    static ReadStatus read(JsonReader& reader, bool& value);
    static void write(JsonWriter& writer, bool value) { writer.boolean(value); }
};

template <>
struct Codec<float> {
    static ReadStatus read(JsonReader& reader, float& value);
    static void write(JsonWriter& writer, float value) { writer.number(value); }
};

template <>
struct Codec<std::uint32_t> {
    static ReadStatus read(JsonReader& reader, std::uint32_t& value);
    static void write(JsonWriter& writer, std::uint32_t value) { writer.number(std::uint64_t{value}); }
};

template <>
struct Codec<std::uint64_t> {
    static ReadStatus read(JsonReader& reader, std::uint64_t& value);
    static void write(JsonWriter& writer, std::uint64_t value) { writer.number(value); }
};

template <>
struct Codec<JsonValue> {
    static ReadStatus read(JsonReader& reader, JsonValue& value);
    static void write(JsonWriter& writer, const JsonValue& value);
};

template <class T>
struct Codec<std::optional<T>> {
    static ReadStatus read(JsonReader& reader, std::optional<T>& value) {
        auto kind = reader.peek();
        if (!kind) {
            return std::unexpected(std::move(kind.error()));
        }
        if (*kind == ValueKind::Null) {
            value.reset();
            return reader.read_null();
        }
        return Codec<T>::read(reader, value.emplace());
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static constexpr std::size_t kFirstCapacity = 8;
    static ReadStatus read(JsonReader& reader, std::vector<T>& items) {
        auto kind = reader.peek();
        if (!kind) {
            return std::unexpected(std::move(kind.error()));
        }
        if (*kind != ValueKind::Array) {
            return std::unexpected(reader.invalid_type(*kind, "a sequence"));
        }
        items.clear();
        auto more = reader.begin_array();
        // A chat's messages are a few to a few dozen: growing from one element would take an
        // allocation for each doubling.
        if (more && *more && items.capacity() == 0) items.reserve(kFirstCapacity);
        while (more && *more) {
            if (auto status = Codec<T>::read(reader, items.emplace_back()); !status) {
                return std::unexpected(in_element(std::move(status.error()), items.size() - 1));
            }
            more = reader.next_element();
        }
        return status_of(std::move(more));
    }
    static void write(JsonWriter& writer, const std::vector<T>& items) {
        writer.put('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i != 0) {
                writer.put(',');
            }
            Codec<T>::write(writer, items[i]);
        }
        writer.put(']');
    }
};

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// An omissible member found null whose refusal waits until the record is read whole.
template <class Record>
struct PendingRefusal {
    ReadError error;
    bool (*allowed)(const Record&);
};

template <class Record, class T>
ReadStatus read_field(JsonReader& reader, Record& record, const Field<Record, T>& field,
                      std::optional<PendingRefusal<Record>>&) {
    if (auto status = Codec<T>::read(reader, record.*field.member); !status) {
        return std::unexpected(in_member(std::move(status.error()), field.key));
    }
    return {};
}

template <class Record, class T>
ReadStatus read_field(JsonReader& reader, Record& record, const OmissibleField<Record, T>& field,
                      std::optional<PendingRefusal<Record>>& pending) {
    auto kind = reader.peek();
    if (kind && *kind == ValueKind::Null) {
        // Whether null may stand here depends on members that may come later: the codec's own error for
        // null is kept, with its place, until the record is whole.
        auto refused = Codec<T>::read(reader, record.*field.member);
        record.*field.member = field.none();
        if (!refused) {
            ReadError error = in_member(std::move(refused.error()), field.key);
            if (error.kind == ReadError::Kind::Syntax) {
                return std::unexpected(std::move(error));
            }
            pending.emplace(std::move(error), field.allowed);
        }
        return {};
    }
    if (auto status = Codec<T>::read(reader, record.*field.member); !status) {
        return std::unexpected(in_member(std::move(status.error()), field.key));
    }
    return {};
}

// The variant was chosen from the tag before the record is read; here the tag only has to be passed.
template <class Record>
ReadStatus read_field(JsonReader& reader, Record&, const Tag<Record>& tag,
                      std::optional<PendingRefusal<Record>>&) {
    if (auto status = reader.skip_value(); !status) {
        return std::unexpected(in_member(std::move(status.error()), tag.key));
    }
    return {};
}

// Whether the member may be missing; an omissible one that may is set to what a missing one reads as.
template <class Record, class T>
constexpr bool accept_missing(Record&, const Field<Record, T>&) {
    return kIsOptional<T>;
}

template <class Record, class T>
bool accept_missing(Record& record, const OmissibleField<Record, T>& field) {
    if (!field.allowed(record)) {
        return false;
    }
    record.*field.member = field.none();
    return true;
}

template <class Record>
constexpr bool accept_missing(Record&, const Tag<Record>&) {
    return true;
}

// Writes the member unless it is an absent optional, which is left out rather than written as null;
// tells whether it wrote.
template <class Record, class T>
bool write_field(JsonWriter& writer, const Record& record, const Field<Record, T>& field, bool first) {
    const T& value = record.*field.member;
    if constexpr (kIsOptional<T>) {
        if (!value) {
            return false;
        }
    }
    if (!first) {
        writer.put(',');
    }
    writer.key(field.key);
    if constexpr (kIsOptional<T>) {
        Codec<typename T::value_type>::write(writer, *value);
    } else {
        Codec<T>::write(writer, value);
    }
    return true;
}

template <class Record, class T>
bool write_field(JsonWriter& writer, const Record& record, const OmissibleField<Record, T>& field,
                 bool first) {
    if (!first) {
        writer.put(',');
    }
    writer.key(field.key);
    Codec<T>::write(writer, record.*field.member);
    return true;
}

template <class Record>
bool write_field(JsonWriter& writer, const Record&, const Tag<Record>& tag, bool first) {
    if (!first) {
        writer.put(',');
    }
    writer.key(tag.key);
    writer.string(tag.value);
    return true;
}

}  // namespace detail

template <DescribedRecord Record>
struct Codec<Record> {
    static constexpr const auto& kFields = RecordTraits<Record>::kFields;
    static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields)>>;
    static_assert(kCount <= 32, "the members seen are kept in 32 bits");
    using Pending = std::optional<detail::PendingRefusal<Record>>;

    static ReadStatus read(JsonReader& reader, Record& record) {
        auto kind = reader.peek();
        if (!kind) {
            return std::unexpected(std::move(kind.error()));
        }
        if (*kind != ValueKind::Object) {
            return std::unexpected(
                reader.invalid_type(*kind, "struct " + std::string(RecordTraits<Record>::kName)));
        }
        std::uint32_t seen = 0;
        Pending pending;
        auto more = reader.begin_object();
        while (more && *more) {
            auto key = reader.read_key();
            if (!key) {
                return refusal(record, pending, std::move(key.error()));
            }
            if (auto status = read_member(reader, record, *key, seen, pending); !status) {
                return refusal(record, pending, std::move(status.error()));
            }
            more = reader.next_member();
        }
        if (!more) {
            return refusal(record, pending, std::move(more.error()));
        }
        if (pending && !pending->allowed(record)) {
            return std::unexpected(std::move(pending->error));
        }
        return check_required(reader, record, seen, std::make_index_sequence<kCount>{});
    }

    static void write(JsonWriter& writer, const Record& record) {
        writer.put('{');
        bool written = false;
        std::apply(
            [&](const auto&... fields) {
                ((written = detail::write_field(writer, record, fields, !written) || written), ...);
            },
            kFields);
        if constexpr (KeepsRawMembers<Record>) {
            write_raw_members(writer, record.*RecordTraits<Record>::kRawMembers, written);
        }
        writer.put('}');
    }

  private:
    static constexpr std::array<std::string_view, kCount> kKeys = std::apply(
        [](const auto&... fields) { return std::array<std::string_view, kCount>{fields.key...}; }, kFields);

    // A failure after an omissible member was found null: that null came first, so it is the one
    // reported, unless what was read so far already allows it.
    static ReadStatus refusal(const Record& record, Pending& pending, ReadError error) {
        if (pending && !pending->allowed(record)) {
            return std::unexpected(std::move(pending->error));
        }
        return std::unexpected(std::move(error));
    }

    static ReadStatus read_member(JsonReader& reader, Record& record, std::string_view key,
                                  std::uint32_t& seen, Pending& pending) {
        std::size_t index = 0;
        while (index < kCount && kKeys[index] != key) {
            ++index;
        }
        if (index == kCount) {
            if constexpr (KeepsRawMembers<Record>) {
                return keep_raw_member(reader, record.*RecordTraits<Record>::kRawMembers, key);
            } else {
                std::string unknown(key);  // the key's view ends with the next key read inside the value
                if (auto status = reader.skip_value(); !status) {
                    return std::unexpected(in_member(std::move(status.error()), unknown));
                }
                return {};
            }
        }
        const std::uint32_t bit = std::uint32_t{1} << index;
        if ((seen & bit) != 0) {
            return std::unexpected(reader.shape_error("duplicate field `" + std::string(key) + "`"));
        }
        seen |= bit;
        return read_field_at(reader, record, index, pending, std::make_index_sequence<kCount>{});
    }

    template <std::size_t... I>
    static ReadStatus read_field_at(JsonReader& reader, Record& record, std::size_t index, Pending& pending,
                                    std::index_sequence<I...>) {
        ReadStatus status;
        ((index == I ? (void)(status = detail::read_field(reader, record, std::get<I>(kFields), pending))
                     : void()),
         ...);
        return status;
    }

    template <std::size_t... I>
    static ReadStatus check_required(const JsonReader& reader, Record& record, std::uint32_t seen,
                                     std::index_sequence<I...>) {
        std::string_view missing;
        ((missing.empty() && (seen & (std::uint32_t{1} << I)) == 0 &&
                  !detail::accept_missing(record, std::get<I>(kFields))
              ? (void)(missing = kKeys[I])
              : void()),
         ...);
        if (!missing.empty()) {
            return std::unexpected(reader.shape_error("missing field `" + std::string(missing) + "`"));
        }
        return {};
    }
};

}  // namespace quellbox::types
