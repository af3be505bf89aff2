#include "pipeline/text_shortener.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "pipeline/block_shorteners.hpp"
#include "pipeline/line_cut.hpp"
#include "pipeline/shortening_marker.hpp"
#include "pipeline/text_blocks.hpp"
#include "pipeline/text_lines.hpp"

namespace quellbox::pipeline {
namespace {

using types::ShortenedKind;

// Prose shares the log case only to complete the switch: shorten_structured copies prose blocks
// before any counting.
ShortenedKind counted_as(BlockKind kind) {
    switch (kind) {
        case BlockKind::code:
            return ShortenedKind::code;
        case BlockKind::diff:
            return ShortenedKind::diff;
        case BlockKind::listing:
            return ShortenedKind::listing;
        case BlockKind::log:
        case BlockKind::prose:
            break;
    }
    return ShortenedKind::log;
}

void shorten_block(BlockKind kind, BlockLines lines, const config::TextCompressionConfig& config,
                   std::string& out) {
    // A block with lines omitted was cut by an earlier pass, maybe by the rule of another kind than it
    // now looks like (a log that lost its shape with its middle): what that pass kept stays, so that a
    // second pass changes nothing.
    if (std::ranges::any_of(lines, is_omitted_lines_marker)) kind = BlockKind::prose;
    switch (kind) {
        case BlockKind::code:
            return shorten_code(lines, config.max_lines_per_file, out);
        case BlockKind::diff:
            return shorten_diff(lines, config.max_diff_hunks, out);
        case BlockKind::listing:
            return shorten_listing(lines, config, out);
        case BlockKind::log:
            return shorten_log(lines, config.max_lines_per_file, out);
        case BlockKind::prose:
            break;
    }
    for (std::string_view line : lines) append_line(out, line);
}

// The bytes the lines took in the original text, endings included.
std::size_t original_size(std::string_view text, BlockLines lines) {
    if (lines.empty()) return 0;
    const char* end = lines.back().data() + lines.back().size();
    const std::string_view rest = text.substr(static_cast<std::size_t>(end - text.data()));
    const std::size_t returns = std::min(rest.find_first_not_of('\r'), rest.size());
    const std::size_t ending = returns < rest.size() && rest[returns] == '\n' ? returns + 1 : 0;
    return static_cast<std::size_t>(end - lines.front().data()) + ending;
}

ShortenedText shorten_structured(std::string_view text, const config::TextCompressionConfig& config) {
    const std::vector<std::string_view> lines = split_lines(text);
    const std::vector<TextBlock> blocks = split_blocks(lines);
    ShortenedText result;
    std::string& out = result.text;
    out.reserve(text.size());
    std::string block_text;
    bool changed = false;
    for (const TextBlock& block : blocks) {
        const BlockLines block_lines = std::span(lines).subspan(block.begin, block.end - block.begin);
        if (block.kind == BlockKind::prose) {
            for (std::string_view line : block_lines) append_line(out, line);
            continue;
        }
        block_text.clear();
        shorten_block(block.kind, block_lines, config, block_text);
        const std::size_t before = original_size(text, block_lines);
        if (block_text.size() < before) {
            out += block_text;
            result.removed_by_kind[static_cast<std::size_t>(counted_as(block.kind))] +=
                before - block_text.size();
            changed = true;
        } else {
            for (std::string_view line : block_lines) append_line(out, line);
        }
    }
    if (!changed) {
        result.text.assign(text);
        return result;
    }
    if (!text.ends_with('\n') && out.ends_with('\n')) out.pop_back();
    return result;
}

}  // namespace

ShortenedText shorten_text(std::string_view text, const config::TextCompressionConfig& config) {
    if (config.mode == config::TextCompressionMode::structured) return shorten_structured(text, config);
    ShortenedText result{cut_lines(text, config.max_files_in_listing, config.keep_last_lines)};
    if (result.text.size() < text.size())
        result.removed_by_kind[static_cast<std::size_t>(ShortenedKind::message)] =
            text.size() - result.text.size();
    return result;
}

}  // namespace quellbox::pipeline
