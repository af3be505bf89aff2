#include "intent/phrase_matcher.hpp"

#include <algorithm>
#include <array>
#include <deque>

#include "types/ascii_case.hpp"

namespace quellbox::intent {
namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

// A longer text is read as this many slices at once; see first_present.
constexpr std::size_t kRuns = 4;
constexpr std::size_t kShortestSlice = 64;

// Adds the phrase's path to the trie next (with `classes` edges per state, kNone for missing ones)
// and gives the state it ends at.
std::uint32_t add_phrase(std::string_view phrase, const std::uint16_t (&byte_class)[256], std::size_t classes,
                         std::vector<std::uint32_t>& next, std::vector<std::uint32_t>& best) {
    std::uint32_t state = 0;
    for (char c : phrase) {
        const std::size_t edge = state * classes + byte_class[static_cast<unsigned char>(c)];
        if (next[edge] == kNone) {
            const auto fresh = static_cast<std::uint32_t>(best.size());
            next[edge] = fresh;
            best.push_back(kNone);
            next.resize(next.size() + classes, kNone);
        }
        state = next[edge];
    }
    return state;
}

}  // namespace

PhraseMatcher::PhraseMatcher(std::span<const std::string_view> phrases) {
    for (std::string_view phrase : phrases) {
        overlap_ = std::max(overlap_, phrase.empty() ? 0 : phrase.size() - 1);
        for (char c : phrase) {
            std::uint16_t& cls = byte_class_[static_cast<unsigned char>(types::ascii_lower(c))];
            if (cls == 0) cls = static_cast<std::uint16_t>(classes_++);
        }
    }
    // An upper-case ASCII letter steps as its lower-case one, so texts need no lowered copy for it.
    for (char c = 'A'; c <= 'Z'; ++c)
        byte_class_[static_cast<unsigned char>(c)] =
            byte_class_[static_cast<unsigned char>(types::ascii_lower(c))];
    // The trie first, with kNone for missing edges; state 0 is the root. next[state * classes_ + class]
    // is the state an edge leads to, best[state] the lowest phrase index that ends there.
    std::vector<std::uint32_t> next(classes_, kNone);
    std::vector<std::uint32_t> best(1, kNone);
    for (std::size_t index = 0; index < phrases.size(); ++index) {
        const std::uint32_t end = add_phrase(phrases[index], byte_class_, classes_, next, best);
        best[end] = std::min(best[end], static_cast<std::uint32_t>(index));
    }

    // Breadth first, so that every state's failure target is complete before the state itself: a
    // missing edge takes the failure target's edge, and a state inherits the phrases its longest proper
    // suffix in the trie ends.
    std::vector<std::uint32_t> failure(best.size(), 0);
    std::deque<std::uint32_t> queue;
    for (std::size_t cls = 0; cls < classes_; ++cls) {
        std::uint32_t& child = next[cls];
        if (child == kNone) {
            child = 0;
        } else {
            queue.push_back(child);
        }
    }
    while (!queue.empty()) {
        const std::uint32_t state = queue.front();
        queue.pop_front();
        best[state] = std::min(best[state], best[failure[state]]);
        for (std::size_t cls = 0; cls < classes_; ++cls) {
            std::uint32_t& child = next[state * classes_ + cls];
            const std::uint32_t fallback = next[failure[state] * classes_ + cls];
            if (child == kNone) {
                child = fallback;
            } else {
                failure[child] = fallback;
                queue.push_back(child);
            }
        }
    }

    // Each state's row: its best phrase, then its edges as the rows they lead to.
    const std::size_t stride = classes_ + 1;
    rows_.resize(best.size() * stride);
    for (std::size_t state = 0; state < best.size(); ++state) {
        rows_[state * stride] = best[state];
        for (std::size_t cls = 0; cls < classes_; ++cls) {
            rows_[state * stride + 1 + cls] =
                static_cast<std::uint32_t>(next[state * classes_ + cls] * stride);
        }
    }
}

std::optional<std::size_t> PhraseMatcher::first_present(std::string_view text) const {
    std::uint32_t best = rows_[0];
    const auto run_over = [&](std::uint32_t& row, std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to && best != 0; ++at) {
            row = rows_[row + 1 + byte_class_[static_cast<unsigned char>(text[at])]];
            best = std::min(best, rows_[row]);
        }
    };
    const std::size_t slice = text.size() / kRuns;
    if (slice < kShortestSlice) {
        std::uint32_t row = 0;
        run_over(row, 0, text.size());
    } else {
        // Each step of a run waits for the load of the step before it: runs over several slices at
        // once overlap those waits. Each run starts from the root at its slice and goes on past the
        // slice's end by the longest phrase less one byte, so every occurrence that starts in a
        // slice is seen whole.
        std::array<std::uint32_t, kRuns> rows{};
        for (std::size_t at = 0; at < slice && best != 0; ++at) {
            for (std::size_t run = 0; run < kRuns; ++run) {
                rows[run] =
                    rows_[rows[run] + 1 + byte_class_[static_cast<unsigned char>(text[run * slice + at])]];
                best = std::min(best, rows_[rows[run]]);
            }
        }
        for (std::size_t run = 0; run + 1 < kRuns; ++run) {
            const std::size_t end = (run + 1) * slice;
            run_over(rows[run], end, std::min(text.size(), end + overlap_));
        }
        run_over(rows[kRuns - 1], kRuns * slice, text.size());
    }
    if (best == kNone) return std::nullopt;
    return best;
}

}  // namespace quellbox::intent
