/*
 * Compiles phrases into one transition table and scans texts with it. The constructor numbers the
 * bytes in use, builds a trie through add_phrase, then fills the missing edges; first_present just
 * follows the table and keeps the smallest index met. The numbering must come first, because
 * classes_ is the row width of next_.
 */
#include "intent/phrase_matcher.hpp"

#include <algorithm>
#include <deque>

namespace quellbox::intent {

PhraseMatcher::PhraseMatcher(std::span<const std::string_view> phrases) {
    for (std::string_view phrase : phrases) {
        for (char c : phrase) {
            std::uint16_t& cls = byte_class_[static_cast<unsigned char>(c)];
            // Numbering starts at 1: "ab" and "bc" give a=1, b=2, c=3 and four classes.
            if (cls == 0) cls = static_cast<std::uint16_t>(classes_++);
        }
    }
    // The trie first, with kNone for missing edges; state 0 is the root.
    next_.assign(classes_, kNone);
    best_.assign(1, kNone);
    for (std::size_t index = 0; index < phrases.size(); ++index) {
        const std::uint32_t end = add_phrase(phrases[index]);
        // Of duplicate phrases the earlier index stays; an empty phrase ends at the root.
        best_[end] = std::min(best_[end], static_cast<std::uint32_t>(index));
    }

    // Breadth first, so that every state's failure target is complete before the state itself: a
    // missing edge takes the failure target's edge, and a state inherits the phrases its longest proper
    // suffix in the trie ends.
    std::vector<std::uint32_t> failure(best_.size(), 0);
    std::deque<std::uint32_t> queue;
    for (std::size_t cls = 0; cls < classes_; ++cls) {
        std::uint32_t& child = next_[cls];
        if (child == kNone) {
            child = 0;
        } else {
            queue.push_back(child);
        }
    }
    while (!queue.empty()) {
        const std::uint32_t state = queue.front();
        queue.pop_front();
        // With "he" at 0 and "she" at 1, the state for "she" fails to "he" and so reports 0.
        best_[state] = std::min(best_[state], best_[failure[state]]);
        for (std::size_t cls = 0; cls < classes_; ++cls) {
            std::uint32_t& child = next_[state * classes_ + cls];
            const std::uint32_t fallback = next_[failure[state] * classes_ + cls];
            if (child == kNone) {
                child = fallback;
            } else {
                failure[child] = fallback;
                queue.push_back(child);
            }
        }
    }
}

std::uint32_t PhraseMatcher::add_phrase(std::string_view phrase) {
    std::uint32_t state = 0;
    for (char c : phrase) {
        const std::size_t edge = state * classes_ + byte_class_[static_cast<unsigned char>(c)];
        if (next_[edge] == kNone) {
            const auto fresh = static_cast<std::uint32_t>(best_.size());
            next_[edge] = fresh;
            best_.push_back(kNone);
            // Each new state adds one entry to best_ and one row to next_, keeping them in step.
            // The resize may move the table, so edge is an index, not a reference.
            next_.resize(next_.size() + classes_, kNone);
        }
        state = next_[edge];
    }
    return state;
}

std::optional<std::size_t> PhraseMatcher::first_present(std::string_view text) const {
    std::uint32_t best = best_[0];
    std::uint32_t state = 0;
    for (char c : text) {
        // No index is lower than 0, so the rest of the text cannot change the result.
        if (best == 0) break;
        state = next_[state * classes_ + byte_class_[static_cast<unsigned char>(c)]];
        best = std::min(best, best_[state]);
    }
    if (best == kNone) return std::nullopt;
    return best;
}

}  // namespace quellbox::intent
