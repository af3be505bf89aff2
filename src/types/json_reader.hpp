#pragma once
// JsonReader: a pull reader over one JSON document held in memory, for reading records straight from the
// bytes without building a tree. The caller asks what kind of value comes next (peek) and then reads,
// enters or skips it. Everything read is checked against the JSON grammar: well-formed UTF-8 in strings,
// paired surrogates in \u escapes, numbers within the range of a double, at most kMaxDepth nested arrays
// and objects. A failure comes back as a ReadError with the reader's position; shape errors for the
// records are made through shape_error and invalid_type so that they carry the position too.
// A reader is used by one thread; it holds a view of the input, which must outlive it.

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
    ReadResult<ValueKind> peek();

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
    ReadResult<bool> next_element();
    // Likewise for objects; read_key reads a member's key and the ':' after it. The key's view lasts until
    // the next read_key.
    ReadResult<bool> begin_object();
    ReadResult<std::string_view> read_key();
    ReadResult<bool> next_member();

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
    // The last key read, when it had to be decoded, and where it ended in the input.
    std::string key_;
    const char* closing_quote_ = nullptr;
};

}  // namespace quellbox::types
