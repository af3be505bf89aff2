#pragma once
// What a single line of a pasted text looks like: part of a diff, an entry or heading of a file
// listing, a line of a log or trace, a line of source code, or plain prose. Heuristics on one line at a
// time, used to tell the blocks of a message apart. Pure functions.

#include <span>
#include <string_view>
#include <vector>

namespace quellbox::pipeline {

enum class LineShape { blank, marker, diff_header, listing, log, code, prose };

LineShape line_shape(std::string_view line);

// A line that names an error, a warning, a failure, an exception, a crash or an abort, in any case.
bool carries_problem(std::string_view line);

// carries_problem of each of consecutive lines of one text, as split_lines gives them (only line
// endings lie between them). One scan over all their bytes, with no step of its own per line: a line
// costs only when a problem word may begin in it.
std::vector<bool> lines_carrying_problems(std::span<const std::string_view> lines);

// `ls -l` style: a ten-character mode ("-rw-r--r--", "drwxr-xr-x", ...) and a space.
bool is_long_listing_entry(std::string_view line);

// A sentence a person wrote: words, ending in '?' (or in '.', '!' or ':' when it has several words).
bool looks_like_sentence(std::string_view line);

}  // namespace quellbox::pipeline
