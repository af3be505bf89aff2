#pragma once
// PhraseMatcher: tells which of a fixed list of phrases, in list order, is the first one that occurs
// anywhere in a text, as a contiguous run of bytes, the letters A to Z matching whatever their case.
// The phrases are compiled once into an Aho-Corasick automaton, so a search is one pass over the text
// whatever the number of phrases; it stops early once the first phrase of the list has been seen. Immutable
// after construction; searches may run from any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quellbox::intent {

class PhraseMatcher {
  public:
    explicit PhraseMatcher(std::span<const std::string_view> phrases);

    // The lowest index of the phrases that occur in text; nothing when none does. The empty phrase
    // occurs in every text.
    std::optional<std::size_t> first_present(std::string_view text) const;

  private:
    // Bytes that occur in some phrase get their own class; every other byte shares class 0.
    std::uint16_t byte_class_[256] = {};
    std::size_t classes_ = 1;
    // The automaton, one row of classes_ + 1 entries per state: first the lowest phrase index that ends
    // at the state (through its failure links included), then for each class the offset of the row its
    // transition leads to (failure links folded in). Offsets rather than state numbers keep a
    // multiplication out of each step.
    std::vector<std::uint32_t> rows_;
    // The longest phrase's length less one: how far a run reads past its slice.
    std::size_t overlap_ = 0;
};

}  // namespace quellbox::intent
