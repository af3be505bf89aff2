#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "pipeline/block_shorteners.hpp"
#include "pipeline/line_shape.hpp"
#include "pipeline/log_line_mask.hpp"
#include "pipeline/shortening_marker.hpp"
#include "pipeline/text_lines.hpp"

namespace quellbox::pipeline {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// One line of the log standing for a run of lines equal to it once masked, and for the repeats of
// the group of lines it closes.
struct Item {
    std::size_t line;
    std::uint64_t count = 1;
    std::uint64_t letters = 0;        // letter_summary of the line
    std::size_t repeat_line = kNone;  // its "[repeated N times]" line from an earlier pass
    std::uint64_t group_repeats = 0;  // closes a group of group_size items repeated this many more
    std::uint64_t folded_lines = 0;   // times, folded away: the input lines of those repeats
    std::uint32_t group_size = 0;
    bool problem = false;
    bool marker = false;  // a marker of an earlier pass, always kept

    std::uint64_t input_lines() const { return count + (repeat_line != kNone ? 1 : 0); }
};

std::vector<Item> collapse_runs(BlockLines lines) {
    std::vector<Item> items;
    items.reserve(lines.size());
    MaskedLineComparer comparer;
    const std::vector<bool> problem = lines_carrying_problems(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        Item* last = items.empty() ? nullptr : &items.back();
        const bool open = last && !last->marker && last->repeat_line == kNone;
        if (open && is_repeated_marker(line)) {
            last->repeat_line = i;
            continue;
        }
        if (is_shortening_marker(line)) {
            items.push_back({.line = i, .marker = true});
            continue;
        }
        const std::uint64_t letters = letter_summary(line);
        if (open && last->letters == letters && comparer.equal(lines[last->line], line)) {
            ++last->count;
        } else {
            items.push_back({.line = i, .letters = letters, .problem = problem[i]});
        }
    }
    return items;
}

// Groups of up to this many lines that repeat one after the other (a compiler's warning with its
// source excerpt, for each file) are folded into their first occurrence.
constexpr std::size_t kLongestGroup = 8;

// Whether groups of items stand for lines equal once masked, up to the width of their white space,
// that agree on carrying a problem. Kept apart from the items and compact, for the scan that tries
// every group size at every item: one word per item rules out most sizes at once, the letter summaries
// of a whole group rule out most of the rest before any line of it is hashed, and what is left is
// hashed, each item once.
class GroupMatcher {
  public:
    GroupMatcher(const std::vector<Item>& items, BlockLines lines) : lines_(lines) {
        keys_.reserve(items.size());
        quick_.reserve(items.size());
        for (const Item& item : items) {
            keys_.push_back(
                {.letters = item.letters, .line = item.line, .problem = item.problem, .marker = item.marker});
            quick_.push_back(item.letters ^ (item.problem ? kProblemBit : 0));
        }
        hashes_.resize(items.size());
    }

    // The group sizes, as bits, with which the group of items at `from` may repeat right after it.
    unsigned possible_sizes(std::size_t from) const {
        unsigned sizes = 0;
        for (std::size_t size = 2; size <= kLongestGroup && from + 2 * size <= quick_.size(); ++size)
            sizes |= static_cast<unsigned>(quick_[from] == quick_[from + size]) << size;
        return sizes;
    }

    // Whether the `size` items from `from` repeat at `again`.
    bool repeated(std::size_t from, std::size_t again, std::size_t size) {
        for (std::size_t k = 0; k < size; ++k) {
            if (!may_match(keys_[from + k], keys_[again + k])) return false;
        }
        for (std::size_t k = 0; k < size; ++k) {
            if (hash(from + k) != hash(again + k)) return false;
        }
        return true;
    }

  private:
    static constexpr std::uint64_t kProblemBit = std::uint64_t{1} << 63;

    struct Key {
        std::uint64_t letters;
        std::size_t line;
        bool problem;
        bool marker;
        bool hashed = false;
    };

    // Markers of an earlier pass match nothing.
    static bool may_match(const Key& x, const Key& y) {
        return !x.marker && !y.marker && x.problem == y.problem && x.letters == y.letters;
    }

    std::uint64_t hash(std::size_t i) {
        Key& key = keys_[i];
        if (!key.hashed) {
            hashes_[i] = hasher_.hash(lines_[key.line], key.problem);
            key.hashed = true;
        }
        return hashes_[i];
    }

    BlockLines lines_;
    std::vector<std::uint64_t> quick_;  // letter summary and problem, folded into one word
    std::vector<Key> keys_;
    std::vector<std::uint64_t> hashes_;
    MaskedLineHasher hasher_;
};

// The items that a group marker of an earlier pass closes: they were kept as the first occurrence of
// that group, and a smaller repeat among them, passed over for the group, must not fold now.
std::vector<bool> kept_groups(const std::vector<Item>& items, BlockLines lines) {
    std::vector<bool> kept(items.size(), false);
    // From the back: how many more items the markers seen so far still reach.
    std::uint64_t reach = 0;
    for (std::size_t i = items.size(); i-- > 0;) {
        if (!items[i].marker) {
            kept[i] = reach > 0;
            reach -= reach > 0 ? 1 : 0;
        } else if (const auto size = repeated_group_size(lines[items[i].line])) {
            reach = std::max(reach, *size);
        }
    }
    return kept;
}

std::vector<Item> fold_groups(std::vector<Item> items, BlockLines lines) {
    GroupMatcher matcher(items, lines);
    const std::vector<bool> in_kept_group = kept_groups(items, lines);
    // Folded in place: what is kept never lies beyond what is read next.
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i < items.size()) {
        std::size_t best_size = 0, best_repeats = 0;
        const unsigned possible = in_kept_group[i] ? 0 : matcher.possible_sizes(i);
        for (unsigned sizes = possible; sizes != 0; sizes &= sizes - 1) {
            const auto size = static_cast<std::size_t>(std::countr_zero(sizes));
            std::size_t repeats = 0;
            while (i + (repeats + 2) * size <= items.size() &&
                   matcher.repeated(i, i + (repeats + 1) * size, size))
                ++repeats;
            if (repeats * size > best_repeats * best_size) {
                best_size = size;
                best_repeats = repeats;
            }
        }
        if (best_repeats == 0) {
            items[kept++] = items[i++];
            continue;
        }
        std::uint64_t folded_lines = 0;
        for (std::size_t k = i + best_size; k < i + (best_repeats + 1) * best_size; ++k)
            folded_lines += items[k].input_lines();
        std::copy_n(items.begin() + static_cast<std::ptrdiff_t>(i), best_size,
                    items.begin() + static_cast<std::ptrdiff_t>(kept));
        kept += best_size;
        Item& last = items[kept - 1];
        last.group_size = static_cast<std::uint32_t>(best_size);
        last.group_repeats = best_repeats;
        last.folded_lines = folded_lines;
        i += (best_repeats + 1) * best_size;
    }
    items.resize(kept);
    return items;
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
    std::size_t previous = kNone;  // the content item before, skipping markers
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].marker) {
            keep[i] = true;
            continue;
        }
        if (previous == kNone || items[i].problem || items[previous].problem) keep[i] = true;
        if (previous != kNone && items[i].problem) keep[previous] = true;
        previous = i;
    }
    if (previous != kNone) keep[previous] = true;
    return keep;
}

}  // namespace

void shorten_log(BlockLines lines, std::uint64_t max_lines, std::string& out) {
    const std::vector<Item> items = fold_groups(collapse_runs(lines), lines);
    // Markers of an earlier pass do not count as the log's lines.
    const auto content = static_cast<std::uint64_t>(
        std::ranges::count_if(items, [](const Item& item) { return !item.marker; }));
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
