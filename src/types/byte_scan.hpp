#pragma once
// Byte-level checks shared by the JSON reader and writer. Pure functions, no state. (Their UTF-8
// check is types/utf8.hpp.)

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

}  // namespace quellbox::types
