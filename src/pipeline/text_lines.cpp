#include "pipeline/text_lines.hpp"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quellbox::pipeline {

std::uint64_t count_lines(std::string_view text) {
    std::uint64_t feeds = 0;
    std::size_t at = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time, counted per byte lane for up to 255 steps, then summed.
    const __m128i feed = _mm_set1_epi8('\n');
    while (at + 16 <= text.size()) {
        __m128i lanes = _mm_setzero_si128();
        for (int step = 0; step < 255 && at + 16 <= text.size(); ++step, at += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, feed));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        feeds += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    feeds += static_cast<std::uint64_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), '\n'));
    return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    lines.reserve(count_lines(text));
    std::size_t begin = 0;
    const auto end_line = [&](std::size_t feed) {
        std::size_t end = feed;
        while (end > begin && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(begin, end - begin));
        begin = feed + 1;
    };
    std::size_t at = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: the line feeds among them end lines.
    const __m128i feed = _mm_set1_epi8('\n');
    for (; at + 16 <= text.size(); at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        for (auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed))); feeds != 0;
             feeds &= feeds - 1)
            end_line(at + static_cast<std::size_t>(std::countr_zero(feeds)));
    }
#endif
    for (; at < text.size(); ++at) {
        if (text[at] == '\n') end_line(at);
    }
    if (begin < text.size()) lines.push_back(text.substr(begin));
    return lines;
}

std::string_view LineReader::next() {
    const std::size_t end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    // Without a feed the carriage return is part of the line, as in split_lines.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::size_t start_of_last_lines(std::string_view text, std::uint64_t count) {
    if (count == 0) return text.size();
    // Skip the final line feed: it ends the last line rather than starting one.
    std::size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
    // Walks back one feed per line. For "a\nb\nc\n" and count 2, end starts at 5, the feeds at 3
    // and 1 are found, and 2 is returned, where "b" begins. An end of 0 stops the loop before end
    // - 1 can wrap.
    while (end > 0) {
        const std::size_t feed = text.rfind('\n', end - 1);
        if (feed == std::string_view::npos) return 0;
        if (--count == 0) return feed + 1;
        end = feed;
    }
    return 0;
}

}  // namespace quellbox::pipeline
