#pragma once
// Splits a message into blocks that structured shortening treats each by its own rule: prose, code and
// file dumps, unified diffs, file listings, and logs or traces. Fenced blocks (``` or ~~~) are judged by
// their info string and content, unfenced text paragraph by paragraph from the shapes of its lines;
// neighbouring paragraphs of one kind form one block. Fence lines, blank lines between blocks and the
// message's last paragraph are always prose, so they are never cut. Pure function.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quellbox::pipeline {

enum class BlockKind : std::uint8_t { prose, code, diff, listing, log };

struct TextBlock {
    BlockKind kind = BlockKind::prose;
    std::size_t begin = 0;  // index of the first line
    std::size_t end = 0;    // one past the last line

    bool operator==(const TextBlock&) const = default;
};

// Blocks in order, covering every line once; no two neighbouring blocks are both prose.
std::vector<TextBlock> split_blocks(std::span<const std::string_view> lines);

}  // namespace quellbox::pipeline
