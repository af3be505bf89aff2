#include "pipeline/log_line_mask.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pipeline/line_shape.hpp"
#include "pipeline/sixteen_bytes.hpp"

namespace quellbox::pipeline {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_slash(char c) { return c == '/' || c == '\\'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr std::array<bool, 256> kHex = [] {
    std::array<bool, 256> hex{};
    for (char c : std::string_view("0123456789abcdefABCDEF")) hex[static_cast<unsigned char>(c)] = true;
    return hex;
}();
bool is_hex(char c) { return kHex[static_cast<unsigned char>(c)]; }

// How many leading bytes two buffers share, eight at a time.
std::size_t common_prefix(const char* a, const char* b, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
    }
    while (i < size && a[i] == b[i]) ++i;
    return i;
}

std::size_t token_end(std::string_view line, std::size_t from) {
    while (from < line.size() && !is_space(line[from])) ++from;
    return from;
}

bool is_path(std::string_view token) { return std::ranges::any_of(token, is_slash); }

// Feeds `emit` a token with numbers, hex and times each reduced to '#': "0x7ffd", "12:00:01.5",
// "a1b2c3d4" all mask. A run of one punctuation mark counts once, so that the underlines of a
// compiler's caret line ("~~~^~~") match whatever the length of the name they underline.
template <class Emit>
void mask_token(std::string_view token, Emit&& emit) {
    std::size_t i = 0;
    while (i < token.size()) {
        if (!is_hex(token[i])) {
            const char c = token[i++];
            if (!is_letter(c)) {
                while (i < token.size() && token[i] == c) ++i;
            }
            emit(c);
            continue;
        }
        const bool prefixed = token[i] == '0' && i + 1 < token.size() && (token[i + 1] | 0x20) == 'x';
        std::size_t end = prefixed ? i + 2 : i;
        bool digits = false, letters = false;
        while (end < token.size() && is_hex(token[end])) {
            (is_digit(token[end]) ? digits : letters) = true;
            ++end;
        }
        if (prefixed || (digits && (!letters || end - i >= 6))) {
            emit('#');
            i = end;
            continue;
        }
        // Words such as "face" or "add" stay; only a digit run inside is masked.
        while (i < end) {
            if (is_digit(token[i])) {
                emit('#');
                while (i < end && is_digit(token[i])) ++i;
            } else {
                emit(token[i++]);
            }
        }
    }
}

// A 64-bit hash of a stream of bytes: the same bytes give the same hash however they are fed.
class StreamHash {
  public:
    void add(char c) {
        word_ |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * filled_);
        if (++filled_ == 8) mix_word();
    }
    void add(std::string_view bytes) {
        std::size_t i = 0;
        for (; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, bytes.data() + i, 8);
            if (filled_ == 0) {
                word_ = eight;
                filled_ = 8;
                mix_word();
            } else {
                const unsigned kept = filled_;
                word_ |= eight << (8 * kept);
                filled_ = 8;
                mix_word();
                word_ = eight >> (64 - 8 * kept);
                filled_ = kept;
            }
        }
        for (; i < bytes.size(); ++i) add(bytes[i]);
    }
    std::uint64_t value() {
        const std::uint64_t length = size_ + filled_;
        mix_word();
        hash_ = (hash_ ^ length) * kMultiplier;
        return hash_ ^ (hash_ >> 32);
    }

  private:
    static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

    void mix_word() {
        hash_ = std::rotl((hash_ ^ word_) * kMultiplier, 27);
        size_ += filled_;
        word_ = 0;
        filled_ = 0;
    }

    std::uint64_t hash_ = 0;
    std::uint64_t word_ = 0;
    std::uint64_t size_ = 0;
    unsigned filled_ = 0;
};

#if defined(__SSE2__)
// Bytes of `value` from low to low + count - 1.
__m128i in_range(__m128i value, char low, char count) {
    const __m128i offset = _mm_sub_epi8(value, _mm_set1_epi8(low));
    return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(static_cast<char>(count - 1))), offset);
}
#endif

// One bit per byte of a line, 64 to a word.
using LineBits = std::vector<std::uint64_t>;

// The first position from `from` up to `limit` whose bit is `value`; `limit` when there is none.
std::size_t next_bit(const LineBits& bits, std::size_t from, std::size_t limit, bool value) {
    const std::uint64_t flip = value ? 0 : ~std::uint64_t{0};
    for (std::size_t word = from / 64; word * 64 < limit; ++word) {
        std::uint64_t found = bits[word] ^ flip;
        if (word == from / 64) found &= ~std::uint64_t{0} << (from % 64);
        if (found != 0) return std::min(limit, word * 64 + static_cast<std::size_t>(std::countr_zero(found)));
    }
    return limit;
}

// Where the run of bits equal to bit `at` that holds `at` begins, not before `floor`.
std::size_t run_begin(const LineBits& bits, std::size_t at, std::size_t floor) {
    const bool value = (bits[at / 64] >> (at % 64) & 1) != 0;
    while (at > floor && ((bits[(at - 1) / 64] >> ((at - 1) % 64) & 1) != 0) == value) --at;
    return at;
}

// Marks the line's white space, and every byte that masking may change or that may belong to a token
// masking changes: digits, slashes, tabs, and a byte other than a letter that repeats the one before
// it (a second space in a row, "...", "~~"). Between such bytes the masked line is the line itself.
// More attention than needed does no harm.
void mark_line(std::string_view line, LineBits& attention, LineBits& spaces) {
    attention.assign((line.size() + 63) / 64, 0);
    spaces.assign(attention.size(), 0);
#if defined(__SSE2__)
    __m128i previous = _mm_setzero_si128();
    for (std::size_t at = 0; at < line.size(); at += 16) {
        const __m128i bytes = load_sixteen(line, at);
        const __m128i before = _mm_or_si128(_mm_slli_si128(bytes, 1), _mm_srli_si128(previous, 15));
        previous = bytes;
        const __m128i digit = in_range(bytes, '0', 10);
        const __m128i letter = in_range(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), 'a', 26);
        const __m128i slash = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('/')),
                                           _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
        const __m128i tab = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'));
        const __m128i space = _mm_or_si128(tab, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')));
        const __m128i repeat = _mm_andnot_si128(letter, _mm_cmpeq_epi8(bytes, before));
        const __m128i marked = _mm_or_si128(_mm_or_si128(digit, slash), _mm_or_si128(tab, repeat));
        const auto word = [&](__m128i mask) {
            return std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(mask))} << (at % 64);
        };
        attention[at / 64] |= word(marked);
        spaces[at / 64] |= word(space);
    }
    // Padding repeats itself: it is no part of the line.
    if (line.size() % 64 != 0) attention.back() &= (std::uint64_t{1} << (line.size() % 64)) - 1;
#else
    const auto set_bit = [](LineBits& bits, std::size_t at) {
        bits[at / 64] |= std::uint64_t{1} << (at % 64);
    };
    for (std::size_t k = 0; k < line.size(); ++k) {
        const char c = line[k];
        const bool repeat = k > 0 && line[k - 1] == c && !is_letter(c);
        if (is_digit(c) || is_slash(c) || c == '\t' || repeat) set_bit(attention, k);
        if (is_space(c)) set_bit(spaces, k);
    }
#endif
}

// The summary of the letters of a text, up to its first slash: the summary, or where the slash is.
struct Letters {
    std::uint64_t summary = 0;
    std::size_t slash = std::string_view::npos;
};

// How many, their sum and the sum of their squares: the same letters in any order give the same. An
// 'x' may be the one of "0x", which masking drops.
Letters letters_up_to_slash(std::string_view text) {
    std::uint64_t count = 0, sum = 0, squares = 0;
#if defined(__SSE2__)
    __m128i counts = _mm_setzero_si128(), sums = _mm_setzero_si128(), square_sums = _mm_setzero_si128();
    for (std::size_t at = 0; at < text.size(); at += 16) {
        const __m128i bytes = load_sixteen(text, at);
        const auto slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_cmpeq_epi8(bytes, _mm_set1_epi8('/')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')))));
        if (slashes != 0) return {.slash = at + static_cast<std::size_t>(std::countr_zero(slashes))};
        const __m128i folded = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
        const __m128i letter =
            _mm_andnot_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('x')), in_range(folded, 'g', 20));
        const __m128i kept = _mm_and_si128(bytes, letter);
        const __m128i low = _mm_unpacklo_epi8(kept, _mm_setzero_si128());
        const __m128i high = _mm_unpackhi_epi8(kept, _mm_setzero_si128());
        sums = _mm_add_epi64(sums, _mm_sad_epu8(kept, _mm_setzero_si128()));
        square_sums =
            _mm_add_epi32(square_sums, _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high)));
        counts =
            _mm_add_epi64(counts, _mm_sad_epu8(_mm_and_si128(letter, _mm_set1_epi8(1)), _mm_setzero_si128()));
    }
    std::array<std::uint64_t, 2> count_lanes, sum_lanes;
    std::array<std::uint32_t, 4> square_lanes;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(count_lanes.data()), counts);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sum_lanes.data()), sums);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(square_lanes.data()), square_sums);
    count = count_lanes[0] + count_lanes[1];
    sum = sum_lanes[0] + sum_lanes[1];
    for (std::uint32_t lane : square_lanes) squares += lane;
#else
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (is_slash(c)) return {.slash = at};
        const char folded = static_cast<char>(c | 0x20);
        if (folded < 'g' || folded > 'z' || folded == 'x') continue;
        const auto value = static_cast<std::uint64_t>(static_cast<unsigned char>(c));
        ++count;
        sum += value;
        squares += value * value;
    }
#endif
    return {.summary = (count * 0x9E3779B97F4A7C15ull) ^ (sum * 0xC2B2AE3D27D4EB4Full) ^
                       (squares * 0x165667B19E3779F9ull)};
}

}  // namespace

std::uint64_t letter_summary(std::string_view line) {
    const Letters letters = letters_up_to_slash(line);
    if (letters.slash == line.npos) return letters.summary;
    std::size_t path = letters.slash;
    while (path > 0 && !is_space(line[path - 1])) --path;
    return letters_up_to_slash(line.substr(0, path)).summary ^ 1;
}

bool MaskedLineComparer::tokens_equal(std::string_view a, std::string_view b) {
    const bool path = is_path(a);
    // A problem named inside a path ("src/error.cpp") keeps its line apart from the others.
    if (path != is_path(b)) return false;
    if (path) return carries_problem(a) == carries_problem(b);
    scratch_.clear();
    mask_token(a, [&](char c) { scratch_.push_back(c); });
    std::size_t at = 0;
    bool same = true;
    mask_token(b, [&](char c) { same = same && at < scratch_.size() && scratch_[at++] == c; });
    return same && at == scratch_.size();
}

// The common case, bytes that match, runs at memory speed; tokens are masked only where the lines
// differ.
bool MaskedLineComparer::equal(std::string_view a, std::string_view b) {
    std::size_t ia = 0, ib = 0;
    for (;;) {
        const std::size_t same =
            common_prefix(a.data() + ia, b.data() + ib, std::min(a.size() - ia, b.size() - ib));
        if (ia + same == a.size() && ib + same == b.size()) return true;
        // Back to the start of the token that differs: the bytes before it are the same in both.
        std::size_t back = 0;
        while (back < same && !is_space(a[ia + same - back - 1])) ++back;
        const std::size_t ta = ia + same - back, tb = ib + same - back;
        const std::size_t ea = token_end(a, ta), eb = token_end(b, tb);
        if (ea == ta || eb == tb) return false;  // white space against text
        if (!tokens_equal(a.substr(ta, ea - ta), b.substr(tb, eb - tb))) return false;
        ia = ea;
        ib = eb;
    }
}

// The line goes into the hash as it is up to each byte that needs attention; there the run of white
// space or the token around that byte goes in masked.
std::uint64_t MaskedLineHasher::hash(std::string_view line, bool problem) {
    StreamHash hash;
    const auto add = [&](char c) { hash.add(c); };
    add(problem ? '!' : '.');
    mark_line(line, attention_, spaces_);
    std::size_t done = 0;  // bytes of the line hashed so far; always at a token's or white space's edge
    for (;;) {
        const std::size_t at = next_bit(attention_, done, line.size(), true);
        if (at == line.size()) break;
        const bool space = is_space(line[at]);
        const std::size_t begin = run_begin(spaces_, at, done);
        const std::size_t end = next_bit(spaces_, at, line.size(), !space);
        hash.add(line.substr(done, begin - done));
        const std::string_view part = line.substr(begin, end - begin);
        if (space) {
            add(' ');
        } else if (is_path(part)) {
            add('/');
            // A line without a problem has none in its paths.
            add(problem && carries_problem(part) ? '!' : '.');
        } else {
            mask_token(part, add);
        }
        done = end;
    }
    hash.add(line.substr(done));
    return hash.value();
}

}  // namespace quellbox::pipeline
