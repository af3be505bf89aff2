#pragma once
// Byte-level checks shared by the JSON reader and writer. Pure functions, no state.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quellbox::types {

// How many of the eight bytes at p come before the first quote, backslash, control character or non-ASCII
// byte (8 when there is none). Long texts are mostly plain ASCII, which this lets the string scanners
// pass over eight bytes at a time. The lowest flagged byte is exact: the borrows of the zero-byte test
// only ever flag bytes above a true hit.
inline std::size_t plain_prefix(const char* p) {
    static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    std::uint64_t chunk;
    std::memcpy(&chunk, p, sizeof chunk);
    const std::uint64_t flagged = zero_bytes(chunk ^ (kOnes * '"')) | zero_bytes(chunk ^ (kOnes * '\\')) |
                                  ((chunk - kOnes * 0x20) & ~chunk & kHighs) | (chunk & kHighs);
    return static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
}

// Length of the well-formed UTF-8 sequence starting at bytes[0] (1 to 4), or 0 when the bytes there are
// not one: overlong forms, encoded surrogates, code points above U+10FFFF and truncated sequences are
// all refused.
inline std::size_t utf8_sequence_length(const unsigned char* bytes, std::size_t available) {
    const unsigned char lead = bytes[0];
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    if (available < length || bytes[1] < low || bytes[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

}  // namespace quellbox::types
