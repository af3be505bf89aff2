#pragma once
// The one-line markers that structured shortening leaves where it removed something. They are
// recognised again on the way in, so that shortening a shortened text changes nothing more.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellbox::pipeline {

std::string omitted_lines_marker(std::uint64_t lines);                    // "[N lines omitted]"
std::string repeated_marker(std::uint64_t times);                         // "[repeated N times]"
std::string more_hunks_marker(std::uint64_t hunks, std::uint64_t files);  // "[N more hunks in K files]"
// "[previous K lines repeated N more times]"
std::string repeated_group_marker(std::uint64_t lines, std::uint64_t times);

// Every marker is a line in brackets. Checked inline, that spares most lines, read one by one, the
// call that reads a marker.
inline bool in_brackets(std::string_view line) {
    return line.size() >= 3 && line.front() == '[' && line.back() == ']';
}

// What a line in brackets reads as.
bool reads_as_shortening_marker(std::string_view line);
bool reads_as_repeated_marker(std::string_view line);
bool reads_as_omitted_lines_marker(std::string_view line);

// Any marker that structured shortening writes.
inline bool is_shortening_marker(std::string_view line) {
    return in_brackets(line) && reads_as_shortening_marker(line);
}
inline bool is_repeated_marker(std::string_view line) {
    return in_brackets(line) && reads_as_repeated_marker(line);
}
inline bool is_omitted_lines_marker(std::string_view line) {
    return in_brackets(line) && reads_as_omitted_lines_marker(line);
}
// K of "[previous K lines repeated N more times]" (at most the largest std::uint64_t); nullopt for any
// other line.
std::optional<std::uint64_t> repeated_group_size(std::string_view line);

}  // namespace quellbox::pipeline
