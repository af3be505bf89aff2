#include "types/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "types/byte_scan.hpp"
#include "types/utf8.hpp"

namespace quellbox::types {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void JsonWriter::number(std::uint64_t value) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void JsonWriter::number(std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

// A template so that a float is formatted at its own precision: 0.1f gives 0.1, not the longer
// digits of its double value.
template <class Float>
void JsonWriter::floating(Float value) {
    if (!std::isfinite(value)) {
        null();
        return;
    }
    char buffer[48];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, result.ptr);
    // 2.0 is formatted as 2 and gets the suffix; 1e+30 is left alone because of its e and plus
    // sign.
    out_ += text;
    // Keeps the value a float for readers that tell integers from floats.
    if (text.find_first_not_of("-0123456789") == std::string_view::npos) {
        out_ += ".0";
    }
}

void JsonWriter::number(float value) { floating(value); }

void JsonWriter::number(double value) { floating(value); }

void JsonWriter::string(std::string_view text) {
    out_.reserve(out_.size() + text.size() + 2);
    out_.push_back('"');
    const char* p = text.data();
    const char* const end = p + text.size();
    // Start of the bytes accepted but not yet copied; whatever interrupts the run must append
    // [run, p) first and then restart it.
    const char* run = p;
    while (p != end) {
        // plain_prefix is given no length, so it is called only while eight bytes remain; the tail
        // goes byte by byte. A result below 8 leaves p on a byte still inside the text.
        if (end - p >= 8) {
            const std::size_t plain = plain_prefix(p);
            p += plain;
            if (plain == 8) {
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                            static_cast<std::size_t>(end - p));
            if (length != 0) {
                p += length;
                continue;
            }
            out_.append(run, p);
            out_ += kReplacement;
            // Only one byte is passed over, so scanning resumes right after it and a broken
            // sequence can yield several replacements.
            run = ++p;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        out_.append(run, p);
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default: {
                constexpr char kHex[] = "0123456789abcdef";
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out_.append(escape, sizeof escape);
            }
        }
        run = ++p;
    }
    out_.append(run, p);
    out_.push_back('"');
}

}  // namespace quellbox::types
