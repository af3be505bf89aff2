#pragma once
// Log lines compared once what changes from one occurrence of a message to the next is masked:
// numbers, hex and times become '#', a path becomes '/' (and whether it names a problem), and a run of
// one punctuation mark counts once. Used to find lines and groups of lines that repeat.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quellbox::pipeline {

// A summary of the letters g to z but x (either case) that come before the line's first path, and of
// whether it has one. Lines equal once masked, whatever the width of their white space, have equal
// summaries: masking keeps those letters as they are. Far cheaper than a hash, it rules out most pairs
// of lines that differ.
std::uint64_t letter_summary(std::string_view line);

// Compares lines once masked; white space must match byte for byte. Keeps its scratch memory from call
// to call.
class MaskedLineComparer {
  public:
    bool equal(std::string_view a, std::string_view b);

  private:
    bool tokens_equal(std::string_view a, std::string_view b);

    std::string scratch_;
};

// Hashes lines once masked, with every run of white space counted as one space: lines that
// MaskedLineComparer calls equal hash alike, and so do lines that differ only in the width of their
// white space. Keeps its scratch memory from call to call.
class MaskedLineHasher {
  public:
    // `problem`: whether the line carries a problem (see carries_problem); it joins the hash.
    std::uint64_t hash(std::string_view line, bool problem);

  private:
    std::vector<std::uint64_t> attention_;
    std::vector<std::uint64_t> spaces_;
};

}  // namespace quellbox::pipeline
