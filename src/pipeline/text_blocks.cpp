#include "pipeline/text_blocks.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "pipeline/line_shape.hpp"
#include "pipeline/shortening_marker.hpp"

namespace quellbox::pipeline {
namespace {

using Lines = std::span<const std::string_view>;

struct Fence {
    char mark;
    std::size_t length;
    std::string_view info;
};

// "```cpp", "~~~~": up to three spaces, then three or more backticks or tildes.
std::optional<Fence> fence_of(std::string_view line) {
    std::size_t indent = 0;
    while (indent < 3 && indent < line.size() && line[indent] == ' ') ++indent;
    line.remove_prefix(indent);
    if (line.empty() || (line.front() != '`' && line.front() != '~')) return std::nullopt;
    const char mark = line.front();
    std::size_t length = 0;
    while (length < line.size() && line[length] == mark) ++length;
    if (length < 3) return std::nullopt;
    std::string_view info = line.substr(length);
    while (!info.empty() && (info.front() == ' ' || info.front() == '\t')) info.remove_prefix(1);
    while (!info.empty() && (info.back() == ' ' || info.back() == '\r')) info.remove_suffix(1);
    return Fence{mark, length, info};
}

bool closes(const Fence& open, std::string_view line) {
    const auto fence = fence_of(line);
    return fence && fence->mark == open.mark && fence->length >= open.length && fence->info.empty();
}

bool is_hunk_body_line(std::string_view line) {
    return !line.empty() &&
           (line.front() == ' ' || line.front() == '+' || line.front() == '-' || line.front() == '\\');
}

// Lines judged per run: a long run is judged by lines spread evenly over it, so that the cost of
// telling a block's kind does not grow with the block.
constexpr std::size_t kLinesJudged = 256;

// A marker that only one kind of block leaves behind tells that kind again, however little of the
// block is left around it.
std::optional<BlockKind> kind_of_marker(std::string_view line) {
    if (!is_shortening_marker(line)) return std::nullopt;
    if (line.find(" more entries in ") != line.npos) return BlockKind::listing;
    if (line.find(" more hunks in ") != line.npos) return BlockKind::diff;
    if (line.find("repeated ") != line.npos) return BlockKind::log;
    return std::nullopt;
}

// The kind that most lines of a run point to; `fallback` when none stands out.
BlockKind classify(Lines all_lines, BlockKind fallback) {
    for (std::string_view line : all_lines) {
        if (auto kind = kind_of_marker(line)) return *kind;
    }
    // A hunk or file header anywhere makes a diff; cheap enough to look at every line for.
    const bool diff = std::ranges::any_of(all_lines, [](std::string_view line) {
        return line.starts_with("@@ -") || line.starts_with("diff ");
    });
    std::array<std::size_t, 7> shapes{};
    const std::size_t step = std::max<std::size_t>(1, all_lines.size() / kLinesJudged);
    std::size_t judged_lines = 0;
    for (std::size_t i = 0; i < all_lines.size(); i += step, ++judged_lines) {
        const LineShape shape = line_shape(all_lines[i]);
        ++shapes[static_cast<std::size_t>(shape)];
    }
    const auto count = [&](LineShape shape) { return shapes[static_cast<std::size_t>(shape)]; };
    const std::size_t judged = judged_lines - count(LineShape::blank) - count(LineShape::marker);
    if (judged == 0) return fallback;
    if (diff) return BlockKind::diff;
    if (count(LineShape::listing) * 10 >= judged * 6) return BlockKind::listing;
    if (count(LineShape::log) * 10 >= judged * 4) return BlockKind::log;
    if (count(LineShape::code) * 10 >= judged * 5) return BlockKind::code;
    return fallback;
}

BlockKind classify_fenced(std::string_view info, Lines content) {
    if (info == "diff" || info == "patch") return BlockKind::diff;
    return classify(content, BlockKind::code);
}

class BlockList {
  public:
    void add(BlockKind kind, std::size_t begin, std::size_t end) {
        if (begin == end) return;
        if (!blocks_.empty() && blocks_.back().kind == kind && kind == BlockKind::prose &&
            blocks_.back().end == begin) {
            blocks_.back().end = end;
            return;
        }
        blocks_.push_back({kind, begin, end});
    }
    std::vector<TextBlock>& blocks() { return blocks_; }

  private:
    std::vector<TextBlock> blocks_;
};

bool is_blank(std::string_view line) {
    return std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Unfenced text: paragraphs judged one by one; sentences that open or close a paragraph of another
// kind are prose of their own (the question under a pasted trace); neighbours of one kind join up,
// blank lines between them included. Returns where the sentences that close the last paragraph begin
// when that paragraph is of another kind than prose.
std::optional<std::size_t> split_unfenced(Lines lines, std::size_t offset, BlockList& out) {
    std::optional<std::size_t> closing_sentences;
    std::vector<TextBlock> paragraphs;
    std::size_t i = 0;
    while (i < lines.size()) {
        if (is_blank(lines[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < lines.size() && !is_blank(lines[end])) ++end;
        std::size_t begin = i;
        const Lines paragraph = lines.subspan(begin, end - begin);
        BlockKind kind = classify(paragraph, BlockKind::prose);
        const TextBlock* previous = paragraphs.empty() ? nullptr : &paragraphs.back();
        if (previous && previous->kind == BlockKind::diff &&
            std::ranges::all_of(paragraph, is_hunk_body_line))
            kind = BlockKind::diff;
        std::size_t body_begin = begin, body_end = end;
        if (kind != BlockKind::prose) {
            while (body_begin < body_end && looks_like_sentence(lines[body_begin]) &&
                   line_shape(lines[body_begin]) == LineShape::prose)
                ++body_begin;
            while (body_end > body_begin && looks_like_sentence(lines[body_end - 1]) &&
                   line_shape(lines[body_end - 1]) == LineShape::prose)
                --body_end;
        }
        closing_sentences.reset();
        if (kind != BlockKind::prose && body_end < end) closing_sentences = body_end + offset;
        paragraphs.push_back({BlockKind::prose, begin + offset, body_begin + offset});
        paragraphs.push_back({kind, body_begin + offset, body_end + offset});
        paragraphs.push_back({BlockKind::prose, body_end + offset, end + offset});
        std::erase_if(paragraphs, [](const TextBlock& block) { return block.begin == block.end; });
        i = end;
    }
    std::size_t cursor = offset;
    for (std::size_t p = 0; p < paragraphs.size(); ++p) {
        TextBlock block = paragraphs[p];
        out.add(BlockKind::prose, cursor, block.begin);
        // Join the following paragraphs of the same kind while only blank lines lie between.
        while (block.kind != BlockKind::prose && p + 1 < paragraphs.size() &&
               paragraphs[p + 1].kind == block.kind)
            block.end = paragraphs[++p].end;
        out.add(block.kind, block.begin, block.end);
        cursor = block.end;
    }
    out.add(BlockKind::prose, cursor, offset + lines.size());
    return closing_sentences;
}

// The first line of the message's last paragraph: the trailing run of non-blank lines, stopping at a
// fence line or at a marker. A block cut right before the last paragraph may end in a marker where a
// line the paragraph stopped at stood (a fence-like line inside an unterminated fence): on a second
// pass the paragraph must stop there again.
std::size_t last_paragraph_begin(Lines lines) {
    std::size_t end = lines.size();
    while (end > 0 && is_blank(lines[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && !is_blank(lines[begin - 1]) && !fence_of(lines[begin - 1]) &&
           !is_shortening_marker(lines[begin - 1]))
        --begin;
    return begin;
}

}  // namespace

std::vector<TextBlock> split_blocks(Lines lines) {
    BlockList list;
    std::size_t i = 0;
    std::size_t unfenced_begin = 0;
    while (i < lines.size()) {
        const auto open = fence_of(lines[i]);
        if (!open) {
            ++i;
            continue;
        }
        split_unfenced(lines.subspan(unfenced_begin, i - unfenced_begin), unfenced_begin, list);
        std::size_t close = i + 1;
        while (close < lines.size() && !closes(*open, lines[close])) ++close;
        list.add(BlockKind::prose, i, i + 1);
        const Lines content = lines.subspan(i + 1, close - i - 1);
        list.add(classify_fenced(open->info, content), i + 1, close);
        // An unterminated fence runs to the end of the message.
        list.add(BlockKind::prose, close, std::min(close + 1, lines.size()));
        i = unfenced_begin = std::min(close + 1, lines.size());
    }
    const auto closing_sentences = split_unfenced(lines.subspan(unfenced_begin), unfenced_begin, list);

    // The last paragraph goes whole, whatever it looks like. When it is a trace or a listing that ends in
    // sentences, the sentences are the paragraph that counts. Judged on that paragraph alone, not on
    // the blocks it joins: those change with what shortening leaves of the text before it.
    std::size_t protect = last_paragraph_begin(lines);
    if (closing_sentences) protect = std::max(protect, *closing_sentences);
    BlockList protected_list;
    for (const TextBlock& block : list.blocks()) {
        std::size_t end = block.end;
        if (block.kind != BlockKind::prose) {
            end = std::min(end, std::max(block.begin, protect));
            // Blank lines that close a block are left as they are: they keep it apart from what
            // follows, on a second pass as on the first.
            while (end > block.begin && is_blank(lines[end - 1])) --end;
        }
        protected_list.add(block.kind, block.begin, end);
        protected_list.add(BlockKind::prose, end, block.end);
    }
    return std::move(protected_list.blocks());
}

}  // namespace quellbox::pipeline
