#include "types/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "error/debug_quote.hpp"
#include "types/byte_scan.hpp"
#include "types/json_writer.hpp"
#include "types/utf8.hpp"

namespace quellbox::types {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What the one-letter escapes stand for, by the letter after the backslash; 0 for the others.
constexpr std::array<char, 256> kUnescaped = [] {
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    table['b'] = '\b';
    table['f'] = '\f';
    table['n'] = '\n';
    table['r'] = '\r';
    table['t'] = '\t';
    return table;
}();

// Expects a code point up to U+10FFFF that is no surrogate, as scan_unicode_escape makes sure. The
// lead byte takes the top bits and each later byte six more: U+20AC gives 0xE0 | 2, 0x80 | 2 and
// 0x80 | 0x2C, the bytes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The decimal exponent of the first significant digit of a well-formed JSON number that is not zero:
// positive when from_chars reported it out of range by being too large, negative when too small.
long long magnitude_exponent(const char* start, const char* end) {
    const char* p = start;
    if (*p == '-') {
        ++p;
    }
    long long integer_digits = 0;
    long long first_significant = -1;  // position among all mantissa digits
    long long position = 0;
    for (; p != end && is_digit(*p); ++p, ++position, ++integer_digits) {
        if (first_significant < 0 && *p != '0') {
            first_significant = position;
        }
    }
    if (p != end && *p == '.') {
        for (++p; p != end && is_digit(*p); ++p, ++position) {
            if (first_significant < 0 && *p != '0') {
                first_significant = position;
            }
        }
    }
    long long exponent = 0;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+') {
            ++p;
        }
        constexpr long long kCap = 1'000'000'000;
        for (; p != end; ++p) {
            // Capped so that a long row of exponent digits cannot overflow: ten times the cap plus
            // nine still fits.
            exponent = std::min(kCap, exponent * 10 + (*p - '0'));
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    // For 0.005e3 there is one integer digit and the 5 is at position 3, so 3 + 1 - 1 - 3 = 0, as
    // the value is 5. A zero mantissa would leave first_significant at -1 and make the result
    // meaningless.
    return exponent + integer_digits - 1 - first_significant;
}

}  // namespace

std::string describe(const Number& number) {
    if (const auto* u = std::get_if<std::uint64_t>(&number)) {
        return "integer `" + std::to_string(*u) + "`";
    }
    if (const auto* i = std::get_if<std::int64_t>(&number)) {
        return "integer `" + std::to_string(*i) + "`";
    }
    std::string text;
    JsonWriter(text).number(std::get<double>(number));
    return "floating point `" + text + "`";
}

// Keeps pointers into input, so the text must outlive the reader and each view raw_value returns.
JsonReader::JsonReader(std::string_view input)
    : begin_(input.data()), end_(input.data() + input.size()), pos_(input.data()) {}

void JsonReader::skip_whitespace() {
    while (pos_ != end_ && is_whitespace(*pos_)) {
        ++pos_;
    }
}

ReadResult<ValueKind> JsonReader::peek_after_whitespace() {
    skip_whitespace();
    if (pos_ == end_) {
        return std::unexpected(syntax_error("EOF while parsing a value"));
    }
    switch (*pos_) {
        case 'n':
            return ValueKind::Null;
        case 't':
        case 'f':
            return ValueKind::Boolean;
        case '"':
            return ValueKind::String;
        case '[':
            return ValueKind::Array;
        case '{':
            return ValueKind::Object;
        default:
            if (*pos_ == '-' || is_digit(*pos_)) {
                return ValueKind::Number;
            }
            return std::unexpected(syntax_error("expected value"));
    }
}

ReadStatus JsonReader::literal(std::string_view word) {
    // Looks no further than the word: nullx passes here with pos_ on the x, which the next
    // structural step or finish then refuses.
    for (char expected : word) {
        if (pos_ == end_) {
            return std::unexpected(syntax_error("EOF while parsing a value"));
        }
        if (*pos_ != expected) {
            return std::unexpected(syntax_error("expected ident"));
        }
        ++pos_;
    }
    return {};
}

ReadStatus JsonReader::read_null() { return literal("null"); }

ReadResult<bool> JsonReader::read_bool() {
    const bool value = *pos_ == 't';
    if (auto status = literal(value ? "true" : "false"); !status) {
        return std::unexpected(std::move(status.error()));
    }
    return value;
}

ReadResult<Number> JsonReader::read_number() {
    const char* start = pos_;
    const bool negative = *pos_ == '-';
    if (negative) {
        ++pos_;
    }
    if (pos_ == end_) {
        return std::unexpected(syntax_error("EOF while parsing a value"));
    }
    std::uint64_t magnitude = 0;
    bool fits = true;
    // A zero ends the integer part at once. In 012 the 1 is left unread, and the call that expects
    // a comma, a bracket or the end refuses it.
    if (*pos_ == '0') {
        ++pos_;
    } else if (is_digit(*pos_)) {
        for (; pos_ != end_ && is_digit(*pos_); ++pos_) {
            const auto digit = static_cast<std::uint64_t>(*pos_ - '0');
            // The test is made before multiplying, as the product could wrap. With magnitude
            // 1844674407370955161 a digit 5 still fits, giving the largest 64-bit value, and a 6
            // does not. The loop goes on after that only to find the end of the number, and fits
            // stays false.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                fits = false;
            } else {
                magnitude = magnitude * 10 + digit;
            }
        }
    } else {
        return std::unexpected(syntax_error("invalid number"));
    }
    bool integer = fits;
    if (pos_ != end_ && *pos_ == '.') {
        ++pos_;
        if (pos_ == end_ || !is_digit(*pos_)) {
            return std::unexpected(syntax_error("invalid number"));
        }
        while (pos_ != end_ && is_digit(*pos_)) {
            ++pos_;
        }
        integer = false;
    }
    if (pos_ != end_ && (*pos_ == 'e' || *pos_ == 'E')) {
        ++pos_;
        if (pos_ != end_ && (*pos_ == '+' || *pos_ == '-')) {
            ++pos_;
        }
        if (pos_ == end_ || !is_digit(*pos_)) {
            return std::unexpected(syntax_error("invalid number"));
        }
        while (pos_ != end_ && is_digit(*pos_)) {
            ++pos_;
        }
        integer = false;
    }
    if (integer) {
        if (!negative) {
            return Number{magnitude};
        }
        // -0 has no integer form apart from 0; like common readers, it becomes the float -0.0.
        constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
        if (magnitude != 0 && magnitude <= kMostNegative) {
            // Negated as an unsigned number, which is defined even for 2^63, where the result is
            // the lowest int64, -9223372036854775808.
            return Number{static_cast<std::int64_t>(0 - magnitude)};
        }
    }
    // Left for here: floats, -0 and integers beyond the 64-bit ranges, which may lose exactness as
    // double.
    auto value = parse_double(start, pos_);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return Number{*value};
}

ReadResult<double> JsonReader::parse_double(const char* start, const char* end) const {
    double value = 0;
    const auto result = std::from_chars(start, end, value);
    // A double overflows above about 1e308 and underflows below about 1e-308, so the sign of the
    // exponent is enough to tell them apart: 1e400 is refused, 1e-400 becomes 0.0.
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone when out of range: too large is refused, too small is zero.
        if (magnitude_exponent(start, end) > 0) {
            return std::unexpected(syntax_error("number out of range"));
        }
        return *start == '-' ? -0.0 : 0.0;
    }
    return value;
}

// Leaves pos_ after the fourth digit, or on the byte that is not one, so that the error points
// there. Letters count in both cases: 20AC and 20ac give 0x20AC.
ReadResult<std::uint32_t> JsonReader::read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
        if (pos_ == end_) {
            return std::unexpected(syntax_error("EOF while parsing a string"));
        }
        const char c = *pos_;
        std::uint32_t digit;
        if (is_digit(c)) {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::unexpected(syntax_error("invalid escape"));
        }
        value = value * 16 + digit;
    }
    return value;
}

// Expects pos_ on the backslash and leaves it after the last hex digit. Without kDecode the same
// escapes are checked and refused, only nothing is appended.
template <bool kDecode>
ReadStatus JsonReader::scan_unicode_escape(std::string& out) {
    pos_ += 2;  // the backslash and the u
    auto unit = read_hex4();
    if (!unit) {
        return std::unexpected(std::move(unit.error()));
    }
    std::uint32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::unexpected(syntax_error("lone trailing surrogate in hex escape"));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - pos_ < 2 || pos_[0] != '\\' || pos_[1] != 'u') {
            return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
        }
        pos_ += 2;
        auto low = read_hex4();
        if (!low) {
            return std::unexpected(std::move(low.error()));
        }
        if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
        }
        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    if constexpr (kDecode) {
        append_utf8(out, cp);
    }
    return {};
}

template <bool kDecode>
ReadStatus JsonReader::scan_string(std::string& out) {
    // A local cursor: writing pos_ back on every byte would cost a store, as out might alias it.
    const char* p = pos_ + 1;  // past the opening quote
    const char* run = p;
    if constexpr (kDecode) {
        out.clear();
    }
    for (;;) {
        while (end_ - p >= 8) {
            const std::size_t plain = plain_prefix(p);
            p += plain;
            if (plain < 8) {
                break;
            }
        }
        pos_ = p;
        if (p == end_) {
            return std::unexpected(syntax_error("EOF while parsing a string"));
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            if constexpr (kDecode) {
                out.append(run, p);
            }
            pos_ = p + 1;
            return {};
        }
        if (c == '\\') {
            if constexpr (kDecode) {
                out.append(run, p);
            } else {
                escaped_ = true;
            }
            const char plain = p + 1 == end_ ? '\0' : kUnescaped[static_cast<unsigned char>(p[1])];
            if (plain != '\0') {
                if constexpr (kDecode) {
                    out.push_back(plain);
                }
                p += 2;
            } else if (p + 1 != end_ && p[1] == 'u') {
                if (auto status = scan_unicode_escape<kDecode>(out); !status) {
                    return status;
                }
                p = pos_;
            } else {
                pos_ = p + 1;
                return std::unexpected(
                    syntax_error(p + 1 == end_ ? "EOF while parsing a string" : "invalid escape"));
            }
            run = p;
        } else if (c < 0x20) {
            return std::unexpected(
                syntax_error("control character (\\u0000-\\u001F) found while parsing a string"));
        } else if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                            static_cast<std::size_t>(end_ - p));
            if (length == 0) {
                return std::unexpected(syntax_error("invalid UTF-8 in string"));
            }
            p += length;
        } else {
            ++p;
        }
    }
}

ReadStatus JsonReader::read_string(std::string& out) { return scan_string<true>(out); }

ReadStatus JsonReader::enter() {
    // Bounds the recursion of skip_value. Each level is given back where its closing bracket is
    // consumed.
    if (++depth_ > kMaxDepth) {
        return std::unexpected(syntax_error("recursion limit exceeded"));
    }
    ++pos_;
    return {};
}

ReadResult<bool> JsonReader::begin_array() {
    if (auto status = enter(); !status) {
        return std::unexpected(std::move(status.error()));
    }
    skip_whitespace();
    if (pos_ == end_) {
        return std::unexpected(syntax_error("EOF while parsing a list"));
    }
    // An empty array is closed here, so next_element must not be called for it.
    if (*pos_ == ']') {
        ++pos_;
        --depth_;
        return false;
    }
    return true;
}

ReadResult<bool> JsonReader::next_element_slow() {
    skip_whitespace();
    if (pos_ == end_) {
        return std::unexpected(syntax_error("EOF while parsing a list"));
    }
    if (*pos_ == ',') {
        ++pos_;
        skip_whitespace();
        if (pos_ != end_ && *pos_ == ']') {
            return std::unexpected(syntax_error("trailing comma"));
        }
        return true;
    }
    if (*pos_ == ']') {
        ++pos_;
        --depth_;
        return false;
    }
    return std::unexpected(syntax_error("expected `,` or `]`"));
}

ReadResult<bool> JsonReader::begin_object() {
    if (auto status = enter(); !status) {
        return std::unexpected(std::move(status.error()));
    }
    skip_whitespace();
    if (pos_ == end_) {
        return std::unexpected(syntax_error("EOF while parsing an object"));
    }
    if (*pos_ == '}') {
        ++pos_;
        --depth_;
        return false;
    }
    // True is returned only with a quote ahead, which scan_string skips without looking at it.
    if (*pos_ != '"') {
        return std::unexpected(syntax_error("key must be a string"));
    }
    return true;
}

template <bool kDecode>
ReadStatus JsonReader::key_and_colon() {
    escaped_ = false;
    if (auto status = scan_string<kDecode>(key_); !status) {
        return status;
    }
    closing_quote_ = pos_ - 1;
    skip_whitespace();
    if (pos_ == end_) {
        return std::unexpected(syntax_error("EOF while parsing an object"));
    }
    if (*pos_ != ':') {
        return std::unexpected(syntax_error("expected `:`"));
    }
    ++pos_;
    return {};
}

ReadResult<std::string_view> JsonReader::read_key() {
    // Keys seldom hold escapes: one without any is its own bytes in the input, spared a copy.
    const char* opening = pos_;
    if (auto status = key_and_colon<false>(); !status) {
        return std::unexpected(std::move(status.error()));
    }
    if (!escaped_) {
        return std::string_view(opening + 1, static_cast<std::size_t>(closing_quote_ - opening - 1));
    }
    const char* after_colon = pos_;
    pos_ = opening;
    if (auto status = scan_string<true>(key_); !status) {
        return std::unexpected(std::move(status.error()));
    }
    pos_ = after_colon;
    return std::string_view(key_);
}

ReadResult<bool> JsonReader::next_member_slow() {
    skip_whitespace();
    if (pos_ == end_) {
        return std::unexpected(syntax_error("EOF while parsing an object"));
    }
    if (*pos_ == ',') {
        ++pos_;
        skip_whitespace();
        if (pos_ == end_) {
            return std::unexpected(syntax_error("EOF while parsing an object"));
        }
        if (*pos_ == '}') {
            return std::unexpected(syntax_error("trailing comma"));
        }
        if (*pos_ != '"') {
            return std::unexpected(syntax_error("key must be a string"));
        }
        return true;
    }
    if (*pos_ == '}') {
        ++pos_;
        --depth_;
        return false;
    }
    return std::unexpected(syntax_error("expected `,` or `}`"));
}

// Checks all that it skips, down to numbers out of range and bad escapes, so a skipped member can
// still fail the read. Calls itself for nested values, as deep as enter allows.
ReadStatus JsonReader::skip_value() {
    auto kind = peek();
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    switch (*kind) {
        case ValueKind::Null:
            return read_null();
        case ValueKind::Boolean:
            return status_of(read_bool());
        case ValueKind::Number:
            return status_of(read_number());
        case ValueKind::String:
            // key_ serves as the unused out argument and keeps its content.
            return scan_string<false>(key_);
        case ValueKind::Array: {
            auto more = begin_array();
            while (more && *more) {
                if (auto status = skip_value(); !status) {
                    return status;
                }
                more = next_element();
            }
            return status_of(std::move(more));
        }
        case ValueKind::Object: {
            auto more = begin_object();
            while (more && *more) {
                if (auto status = key_and_colon<false>(); !status) {
                    return status;
                }
                if (auto status = skip_value(); !status) {
                    return status;
                }
                more = next_member();
            }
            return status_of(std::move(more));
        }
    }
    return {};
}

ReadResult<std::string_view> JsonReader::raw_value() {
    if (auto kind = peek(); !kind) {
        return std::unexpected(std::move(kind.error()));
    }
    // Taken after peek, so leading white space is left out; white space inside the value stays.
    const char* start = pos_;
    if (auto status = skip_value(); !status) {
        return std::unexpected(std::move(status.error()));
    }
    return std::string_view(start, static_cast<std::size_t>(pos_ - start));
}

ReadStatus JsonReader::finish() {
    skip_whitespace();
    if (pos_ != end_) {
        return std::unexpected(syntax_error("trailing characters"));
    }
    return {};
}

ReadError JsonReader::error_at(ReadError::Kind kind, std::string message, const char* at) const {
    ReadError error{kind, {}, std::move(message)};
    // Counts from the start of the text each time, a cost paid only when an error is made. Columns
    // are bytes, not characters.
    for (const char* p = begin_; p != at; ++p) {
        if (*p == '\n') {
            ++error.line;
            error.column = 0;
        } else {
            ++error.column;
        }
    }
    return error;
}

ReadError JsonReader::syntax_error(std::string message) const {
    // Counts the offending byte itself in, so a bad first byte after a line break is at column 1;
    // at the end of the text there is no such byte.
    return error_at(ReadError::Kind::Syntax, std::move(message), pos_ == end_ ? pos_ : pos_ + 1);
}

ReadError JsonReader::shape_error(std::string message) const {
    return error_at(ReadError::Kind::Shape, std::move(message), pos_);
}

// found must be what peek has just returned. Scalars are read in full for the message, so a syntax
// error in one is returned instead of the complaint about its kind. A 5 where a role belongs is
// reported as an integer 5 with enum MessageRole expected.
ReadError JsonReader::invalid_type(ValueKind found, std::string_view expected) {
    std::string description;
    switch (found) {
        case ValueKind::Null: {
            if (auto status = read_null(); !status) {
                return std::move(status.error());
            }
            description = "null";
            break;
        }
        case ValueKind::Boolean: {
            auto value = read_bool();
            if (!value) {
                return std::move(value.error());
            }
            description = *value ? "boolean `true`" : "boolean `false`";
            break;
        }
        case ValueKind::Number: {
            auto value = read_number();
            if (!value) {
                return std::move(value.error());
            }
            description = describe(*value);
            break;
        }
        case ValueKind::String: {
            std::string text;
            if (auto status = read_string(text); !status) {
                return std::move(status.error());
            }
            description = "string " + error::debug_quote(text);
            break;
        }
        case ValueKind::Array:
            // Lists and objects are not read, so the error is placed at their opening bracket.
            description = "sequence";
            break;
        case ValueKind::Object:
            description = "map";
            break;
    }
    return shape_error("invalid type: " + description + ", expected " + std::string(expected));
}

}  // namespace quellbox::types
