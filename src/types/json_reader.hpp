#pragma once
// JsonReader: a pull reader over one JSON document held in memory, for reading records straight from the
// bytes without building a tree. The caller asks what kind of value comes next (peek) and then reads,
// enters or skips it. Everything read is checked against the JSON grammar: well-formed UTF-8 in strings,
// paired surrogates in \u escapes, numbers within the range of a double, at most kMaxDepth nested arrays
// and objects. A failure comes back as a ReadError with the reader's position; shape errors for the
// records are made through shape_error and invalid_type so that they carry the position too.
// A reader is used by one thread; it holds a view of the input, which must outlive it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "types/read_error.hpp"

namespace quellbox::types {

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

// The success or failure of a result whose value is not needed.
template <class T>
ReadStatus status_of(ReadResult<T> result) {
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return {};
}

enum class ValueKind { Null, Boolean, Number, String, Array, Object };

// A JSON number: std::uint64_t for non-negative integers, std::int64_t for negative ones, double for
// everything else (fractions, exponents, integers beyond 64 bits, and -0).
using Number = std::variant<std::uint64_t, std::int64_t, double>;

// "integer `-1`", "floating point `1.5`", "floating point `2.0`".
std::string describe(const Number& number);

class JsonReader {
  public:
    static constexpr std::size_t kMaxDepth = 128;

    // Where the reader stands, to come back to the start of a value and read it once more.
    struct Mark {
        const char* position;
        std::size_t depth;
    };

    explicit JsonReader(std::string_view input);

    // Skips whitespace and tells the kind of the next value from its first byte, staying on that byte.
    ReadResult<ValueKind> peek() {
        // Inline for the common case, a value right where the reader stands.
        if (pos_ != end_) {
            if (const auto kind = kKindOfFirstByte[static_cast<unsigned char>(*pos_)]; kind != kNoKind) {
                return static_cast<ValueKind>(kind);
            }
        }
        return peek_after_whitespace();
    }

    // The read_ and begin_ calls expect the reader on the first byte of a value of their kind, where
    // peek leaves it.
    ReadStatus read_null();
    ReadResult<bool> read_bool();
    ReadResult<Number> read_number();
    // Replaces out with the decoded string.
    ReadStatus read_string(std::string& out);

    // Consumes '[' and tells whether an element follows; after each element, next_element consumes a ','
    // (true: another element follows) or the closing ']' (false).
    ReadResult<bool> begin_array();
    ReadResult<bool> next_element() {
        if (end_ - pos_ >= 2 && pos_[0] == ',' && pos_[1] != ']' && !is_whitespace(pos_[1])) {
            ++pos_;
            return true;
        }
        return next_element_slow();
    }
    // Likewise for objects; read_key reads a member's key and the ':' after it. The key's view lasts until
    // the next read_key.
    ReadResult<bool> begin_object();
    ReadResult<std::string_view> read_key();
    ReadResult<bool> next_member() {
        if (end_ - pos_ >= 2 && pos_[0] == ',' && pos_[1] == '"') {
            ++pos_;
            return true;
        }
        return next_member_slow();
    }

    // Reads past the next value, checking it all the same.
    ReadStatus skip_value();
    // Reads past the next value, checked, and gives its bytes exactly as they stand in the input.
    ReadResult<std::string_view> raw_value();
    // After the top-level value only whitespace may follow.
    ReadStatus finish();

    Mark mark() const { return Mark{pos_, depth_}; }
    void rewind(Mark mark) {
        pos_ = mark.position;
        depth_ = mark.depth;
    }

    // A failure at the current position. A syntax error counts the offending byte under the reader as
    // read; a shape error is found after a value, before the next byte.
    ReadError syntax_error(std::string message) const;
    ReadError shape_error(std::string message) const;
    // "invalid type: <found>, expected <expected>". A scalar is read to describe it, so its own syntax
    // error may come back instead.
    ReadError invalid_type(ValueKind found, std::string_view expected);

  private:
    static constexpr std::uint8_t kNoKind = 0xFF;
    // The kind of value a first byte begins; kNoKind for whitespace and bytes that begin none.
    static constexpr std::array<std::uint8_t, 256> kKindOfFirstByte = [] {
        std::array<std::uint8_t, 256> table{};
        table.fill(kNoKind);
        table['n'] = static_cast<std::uint8_t>(ValueKind::Null);
        table['t'] = table['f'] = static_cast<std::uint8_t>(ValueKind::Boolean);
        table['"'] = static_cast<std::uint8_t>(ValueKind::String);
        table['['] = static_cast<std::uint8_t>(ValueKind::Array);
        table['{'] = static_cast<std::uint8_t>(ValueKind::Object);
        table['-'] = static_cast<std::uint8_t>(ValueKind::Number);
        for (char digit = '0'; digit <= '9'; ++digit) {
            table[static_cast<unsigned char>(digit)] = static_cast<std::uint8_t>(ValueKind::Number);
        }
        return table;
    }();
    static bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    ReadResult<ValueKind> peek_after_whitespace();
    ReadResult<bool> next_element_slow();
    ReadResult<bool> next_member_slow();
    template <bool kDecode>
    ReadStatus scan_string(std::string& out);
    // A \uXXXX escape, or a surrogate pair of two; the reader stands on the backslash.
    template <bool kDecode>
    ReadStatus scan_unicode_escape(std::string& out);
    ReadResult<std::uint32_t> read_hex4();
    template <bool kDecode>
    ReadStatus key_and_colon();
    ReadStatus literal(std::string_view word);
    ReadStatus enter();
    ReadResult<double> parse_double(const char* start, const char* end) const;
    void skip_whitespace();
    // Line and column of the byte just before at.
    ReadError error_at(ReadError::Kind kind, std::string message, const char* at) const;

    const char* begin_;
    const char* end_;
    const char* pos_;
    std::size_t depth_ = 0;
    // The last key read, when it had to be decoded; where it ended in the input, and whether it held an
    // escape.
    std::string key_;
    const char* closing_quote_ = nullptr;
    bool escaped_ = false;
};

}  // namespace quellbox::types
