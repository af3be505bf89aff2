#pragma once
// JsonValue: any JSON value held as a generic tree, for record members whose content the proxy passes on
// without interpreting it (a tool's parameter schema). Objects keep their members sorted by key in
// ascending byte order with unique keys, so a value is written back with sorted members at every level;
// arrays keep their order. A plain copyable value.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/read_error.hpp"

namespace quellbox::types {

template <class T>
struct Codec;

class JsonValue {
  public:
    using Array = std::vector<JsonValue>;
    using Member = std::pair<std::string, JsonValue>;
    // Sorted by key, keys unique.
    using Object = std::vector<Member>;
    // Integers: std::uint64_t when not negative, std::int64_t only for negative values.
    using Data =
        std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool value) : data_(value) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) JsonValue(I value) {
        if (value < 0) {
            data_ = static_cast<std::int64_t>(value);
        } else {
            data_ = static_cast<std::uint64_t>(value);
        }
    }
    JsonValue(double value) : data_(value) {}
    JsonValue(std::string value) : data_(std::move(value)) {}
    JsonValue(const char* value) : data_(std::string(value)) {}
    JsonValue(Array value) : data_(std::move(value)) {}

    // An object from members in any order; of members with the same key the last one is kept.
    static JsonValue object(std::vector<Member> members);

    const Data& data() const { return data_; }

    // The member named `key` of an object; null when this is no object or has no such member.
    const JsonValue* find(std::string_view key) const;
    // A number, whichever way it was written, as a double; nothing when this is no number.
    std::optional<double> number() const;

    bool operator==(const JsonValue&) const = default;

  private:
    // Reads straight into data_, sparing a temporary per node.
    friend struct Codec<JsonValue>;

    static void normalise(Object& members);

    Data data_;
};

// Reads one JSON document; repeated object members are not an error, the later one wins.
std::expected<JsonValue, ReadError> read_json_value(std::string_view text);

// Compact JSON; non-finite numbers are written as null.
std::string write_json_value(const JsonValue& value);

}  // namespace quellbox::types
