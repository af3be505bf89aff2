#include "types/unicode_case.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "types/ascii_case.hpp"

namespace quellbox::types {
namespace {

using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

const UCaseMap* root_case_map() {
    static const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, decltype(&ucasemap_close)>(ucasemap_open("", 0, &status),
                                                                    &ucasemap_close);
    }();
    return map.get();
}

std::string map_case(std::string_view text, CaseMapFn map) {
    // ICU counts in 32-bit lengths; a longer text is mapped in slices cut at code point boundaries.
    constexpr std::size_t kSlice = 1U << 28;
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t cut = std::min(text.size(), kSlice);
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        const std::string_view slice = text.substr(0, cut);
        std::string mapped(slice.size() + 16, '\0');
        for (;;) {
            UErrorCode status = U_ZERO_ERROR;
            const int32_t length = map(root_case_map(), mapped.data(), static_cast<int32_t>(mapped.size()),
                                       slice.data(), static_cast<int32_t>(slice.size()), &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && length >= 0) {
                mapped.resize(static_cast<std::size_t>(length));
                continue;
            }
            if (U_FAILURE(status) || length < 0) {
                mapped.assign(slice);  // keep the text rather than lose it
            } else {
                mapped.resize(static_cast<std::size_t>(length));
            }
            break;
        }
        out += mapped;
        text.remove_prefix(cut);
    }
    return out;
}

// Maps line by line: a line feed is neither cased nor ignorable, so no case rule (the final sigma's
// included) looks across it, and the ASCII lines of a long pasted log skip ICU. The ASCII mapping is a
// template argument, so that it is inlined into one loop the compiler can vectorise.
template <char (*kAscii)(char)>
std::string map_lines(std::string_view text, CaseMapFn map) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
        const std::string_view line = text.substr(0, end);
        if (is_ascii(line)) {
            const std::size_t at = out.size();
            out.resize(at + line.size());
            std::transform(line.begin(), line.end(), out.begin() + static_cast<std::ptrdiff_t>(at), kAscii);
        } else {
            out += map_case(line, map);
        }
        text.remove_prefix(end);
    }
    return out;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string to_lower(std::string_view text) {
    return map_lines<&types::ascii_lower>(text, &ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text) { return map_lines<&ascii_upper>(text, &ucasemap_utf8ToUpper); }

}  // namespace quellbox::types
