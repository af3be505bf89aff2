#pragma once
// shorten_text: the shortening of one user message's text in the configured mode, with the bytes it
// removed counted by kind of text.
//
// "lines": see cut_lines (max-files-in-listing first lines, keep-last-lines last lines).
// "structured": the text is split into blocks (see split_blocks) and each block is shortened by the
// rule of its kind (see block_shorteners.hpp); prose and the last paragraph go whole. A block whose
// shortening would not make it smaller stays as it was, and a text with nothing to shorten comes back
// byte for byte; otherwise the result's lines end in plain line feeds, and a text that did not end in a
// line feed still does not. Shortening a result again changes nothing.
//
// Lines are kept or dropped whole, so no UTF-8 sequence is ever split. Pure function.

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "types/pipeline_records.hpp"

namespace quellbox::pipeline {

struct ShortenedText {
    std::string text;
    types::BytesByKind removed_by_kind{};
};

ShortenedText shorten_text(std::string_view text, const config::TextCompressionConfig& config);

}  // namespace quellbox::pipeline
