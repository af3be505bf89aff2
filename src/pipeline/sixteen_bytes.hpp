#pragma once
// Loads of sixteen bytes of a text for the vector scans of lines. Near the end of the text the bytes
// past it read as zeros: nothing beyond the text is touched, and no copy is made.

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quellbox::pipeline {

inline __m128i load_sixteen(std::string_view text, std::size_t at) {
    const char* p = text.data() + at;
    const std::size_t n = text.size() - at;
    if (n >= 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Two overlapping loads cover what is left; the overlap holds the same bytes in both.
    std::uint64_t low = 0, high = 0;
    if (n >= 8) {
        std::memcpy(&low, p, 8);
        std::memcpy(&high, p + n - 8, 8);
        high = n == 8 ? 0 : high >> (8 * (16 - n));
    } else if (n >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        low = first | std::uint64_t{last} << (8 * (n - 4));
    } else {
        for (std::size_t k = 0; k < n; ++k) low |= std::uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
    }
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

}  // namespace quellbox::pipeline
#endif
