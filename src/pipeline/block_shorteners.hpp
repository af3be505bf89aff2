#pragma once
// One shortening rule per kind of block. Each takes the lines of one block (consecutive lines of one
// text as split_lines gives them, without their endings) and appends what is kept to `out`, every line
// ended by a line feed, with a one-line marker wherever lines were removed. Markers from an earlier
// pass are recognised, so a second pass changes nothing. Lines are kept or dropped whole, never cut.
// Pure functions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace quellbox::pipeline {

using BlockLines = std::span<const std::string_view>;

// Code or a file dump: whole up to max_lines lines, otherwise its head and tail with
// "[N lines omitted]" between.
void shorten_code(BlockLines lines, std::uint64_t max_lines, std::string& out);

// A unified diff: its first max_hunks hunks, then "[N more hunks in K files]".
void shorten_diff(BlockLines lines, std::uint64_t max_hunks, std::string& out);

// ls, ls -l, ls -R, find, tree or git status output: the first max-files-in-listing entries, with
// sizes and times of `ls -l` entries as include-file-sizes and include-timestamps say, then
// "[N more entries in K folders: ...]" counting the rest by folder.
void shorten_listing(BlockLines lines, const config::TextCompressionConfig& config, std::string& out);

// A log or trace: runs of lines equal once numbers, hex, times and paths are masked become one line
// and "[repeated N times]", and a group of up to 8 such lines repeated one after the other (a warning
// and its source excerpt, file after file) is kept once with "[previous K lines repeated N more
// times]". When more than max_lines lines remain, only the first and last lines and the lines that
// carry a problem, with one line of context each side, are kept; each gap becomes "[N lines omitted]".
void shorten_log(BlockLines lines, std::uint64_t max_lines, std::string& out);

}  // namespace quellbox::pipeline
