#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline/block_shorteners.hpp"
#include "pipeline/line_shape.hpp"
#include "pipeline/shortening_marker.hpp"
#include "pipeline/text_lines.hpp"

namespace quellbox::pipeline {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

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
        if (x != y) return i + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8);
    }
    while (i < size && a[i] == b[i]) ++i;
    return i;
}

std::size_t token_end(std::string_view line, std::size_t from) {
    while (from < line.size() && !is_space(line[from])) ++from;
    return from;
}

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

bool is_path(std::string_view token) { return std::ranges::any_of(token, is_slash); }

// Compares tokens once masked; `scratch` holds one of them masked, and keeps its memory from call to
// call.
class MaskedTokens {
public:
    bool equal(std::string_view a, std::string_view b) {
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

private:
    std::string scratch_;
};

// Equal once numbers, hex, times and paths are masked. The common case, bytes that match, runs at
// memory speed; tokens are masked only where the lines differ.
bool masked_equal(std::string_view a, std::string_view b, MaskedTokens& tokens) {
    std::size_t ia = 0, ib = 0;
    for (;;) {
        const std::size_t same = common_prefix(a.data() + ia, b.data() + ib, std::min(a.size() - ia, b.size() - ib));
        if (ia + same == a.size() && ib + same == b.size()) return true;
        // Back to the start of the token that differs: the bytes before it are the same in both.
        std::size_t back = 0;
        while (back < same && !is_space(a[ia + same - back - 1])) ++back;
        const std::size_t ta = ia + same - back, tb = ib + same - back;
        const std::size_t ea = token_end(a, ta), eb = token_end(b, tb);
        if (ea == ta || eb == tb) return false;  // white space against text
        if (!tokens.equal(a.substr(ta, ea - ta), b.substr(tb, eb - tb))) return false;
        ia = ea;
        ib = eb;
    }
}

// A 64-bit hash of a stream of bytes, taken in eight at a time: the same bytes give the same hash
// however they are fed.
class StreamHash {
public:
    void add(char c) {
        word_ |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * filled_);
        if (++filled_ == 8) mix_word();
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

// A hash of the masked line and whether it carries a problem: equal for lines that masked_equal calls
// equal, up to the width of their white space, and that agree on carrying a problem.
std::uint64_t masked_hash(std::string_view line, bool problem) {
    StreamHash hash;
    const auto add = [&](char c) { hash.add(c); };
    add(problem ? '!' : '.');
    std::size_t i = 0;
    while (i < line.size()) {
        if (is_space(line[i])) {
            while (i < line.size() && is_space(line[i])) ++i;
            add(' ');
            continue;
        }
        std::size_t end = i;
        bool path = false;
        for (; end < line.size() && !is_space(line[end]); ++end) path = path || is_slash(line[end]);
        const std::string_view token = line.substr(i, end - i);
        if (path) {
            add('/');
            // A line without a problem has none in its paths.
            add(problem && carries_problem(token) ? '!' : '.');
        } else {
            mask_token(token, add);
        }
        i = end;
    }
    return hash.value();
}

// One line of the log standing for a run of lines equal to it once masked, and for the repeats of
// the group of lines it closes.
struct Item {
    std::size_t line;
    std::uint64_t count = 1;
    bool problem = false;
    bool marker = false;               // a marker of an earlier pass, always kept
    std::size_t repeat_line = kNone;   // its "[repeated N times]" line from an earlier pass
    std::uint64_t group_size = 0;      // closes a group of this many items that repeats ...
    std::uint64_t group_repeats = 0;   // ... this many more times, folded away
    std::uint64_t folded_lines = 0;    // the input lines of those repeats

    std::uint64_t input_lines() const { return count + (repeat_line != kNone ? 1 : 0); }
};

std::vector<Item> collapse_runs(BlockLines lines) {
    std::vector<Item> items;
    MaskedTokens tokens;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        Item* last = items.empty() ? nullptr : &items.back();
        if (last && !last->marker && last->repeat_line == kNone && is_repeated_marker(line)) {
            last->repeat_line = i;
        } else if (is_shortening_marker(line)) {
            items.push_back({.line = i, .marker = true});
        } else if (last && !last->marker && last->repeat_line == kNone && masked_equal(lines[last->line], line, tokens)) {
            ++last->count;
        } else {
            items.push_back({.line = i, .problem = carries_problem(line)});
        }
    }
    return items;
}

// Groups of up to this many lines that repeat one after the other (a compiler's warning with its
// source excerpt, for each file) are folded into their first occurrence.
constexpr std::size_t kLongestGroup = 8;

std::vector<Item> fold_groups(std::vector<Item> items, BlockLines lines) {
    std::vector<std::uint64_t> hashes(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Markers of an earlier pass match nothing.
        hashes[i] = items[i].marker ? ~static_cast<std::uint64_t>(i) : masked_hash(lines[items[i].line], items[i].problem);
    }
    std::vector<Item> folded;
    folded.reserve(items.size());
    std::size_t i = 0;
    while (i < items.size()) {
        std::size_t best_size = 0, best_repeats = 0;
        for (std::size_t size = 2; size <= kLongestGroup && i + 2 * size <= items.size(); ++size) {
            std::size_t repeats = 0;
            while (i + (repeats + 2) * size <= items.size() &&
                   std::equal(hashes.begin() + static_cast<std::ptrdiff_t>(i),
                              hashes.begin() + static_cast<std::ptrdiff_t>(i + size),
                              hashes.begin() + static_cast<std::ptrdiff_t>(i + (repeats + 1) * size)))
                ++repeats;
            if (repeats * size > best_repeats * best_size) {
                best_size = size;
                best_repeats = repeats;
            }
        }
        if (best_repeats == 0) {
            folded.push_back(items[i++]);
            continue;
        }
        folded.insert(folded.end(), items.begin() + static_cast<std::ptrdiff_t>(i),
                      items.begin() + static_cast<std::ptrdiff_t>(i + best_size));
        Item& last = folded.back();
        last.group_size = best_size;
        last.group_repeats = best_repeats;
        for (std::size_t k = i + best_size; k < i + (best_repeats + 1) * best_size; ++k)
            last.folded_lines += items[k].input_lines();
        i += (best_repeats + 1) * best_size;
    }
    return folded;
}

void emit(const Item& item, BlockLines lines, std::string& out) {
    append_line(out, lines[item.line]);
    if (item.count > 1) append_line(out, repeated_marker(item.count));
    if (item.repeat_line != kNone) append_line(out, lines[item.repeat_line]);
    if (item.group_repeats > 0) append_line(out, repeated_group_marker(item.group_size, item.group_repeats));
}

// The first and last lines, the lines that carry a problem and one line each side of them. Markers of
// an earlier pass are kept and do not count as neighbours.
std::vector<bool> lines_to_keep(const std::vector<Item>& items) {
    std::vector<bool> keep(items.size(), false);
    std::vector<std::size_t> content;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].marker) {
            keep[i] = true;
        } else {
            content.push_back(i);
        }
    }
    for (std::size_t k = 0; k < content.size(); ++k) {
        const bool near_problem = items[content[k]].problem || (k > 0 && items[content[k - 1]].problem) ||
                                  (k + 1 < content.size() && items[content[k + 1]].problem);
        keep[content[k]] = k == 0 || k + 1 == content.size() || near_problem;
    }
    return keep;
}

}  // namespace

void shorten_log(BlockLines lines, std::uint64_t max_lines, std::string& out) {
    const std::vector<Item> items = fold_groups(collapse_runs(lines), lines);
    // Markers of an earlier pass do not count as the log's lines.
    const auto content = static_cast<std::uint64_t>(std::ranges::count_if(items, [](const Item& item) { return !item.marker; }));
    if (content <= max_lines) {
        for (const Item& item : items) emit(item, lines, out);
        return;
    }
    const std::vector<bool> keep = lines_to_keep(items);
    std::uint64_t omitted = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!keep[i]) {
            omitted += items[i].input_lines() + items[i].folded_lines;
            continue;
        }
        if (omitted > 0) append_line(out, omitted_lines_marker(omitted));
        omitted = 0;
        emit(items[i], lines, out);
    }
    if (omitted > 0) append_line(out, omitted_lines_marker(omitted));
}

}  // namespace quellbox::pipeline
