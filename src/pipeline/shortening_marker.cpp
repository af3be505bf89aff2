#include "pipeline/shortening_marker.hpp"

#include <fmt/format.h>

#include <limits>

namespace quellbox::pipeline {
namespace {

// The text between the brackets, or empty when the line is not in brackets.
std::string_view bracketed(std::string_view line) {
    if (!in_brackets(line)) return {};
    return line.substr(1, line.size() - 2);
}

// Reads a run of decimal digits at the front, saturating at the largest value; nullopt when there is
// none.
std::optional<std::uint64_t> read_number(std::string_view& text) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::size_t digits = 0;
    std::uint64_t value = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    text.remove_prefix(digits);
    if (digits == 0) return std::nullopt;
    return value;
}

bool skip_number(std::string_view& text) { return read_number(text).has_value(); }

bool skip_text(std::string_view& text, std::string_view expected) {
    // A mismatch leaves the text untouched, so the caller can try another wording.
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
    return true;
}

}  // namespace

std::string omitted_lines_marker(std::uint64_t lines) { return fmt::format("[{} lines omitted]", lines); }
// For a run of 3 equal lines shorten_log passes 3, the shown line included; for a group seen 3
// times it passes 2 to repeated_group_marker.
std::string repeated_marker(std::uint64_t times) { return fmt::format("[repeated {} times]", times); }
std::string more_hunks_marker(std::uint64_t hunks, std::uint64_t files) {
    return fmt::format("[{} more hunks in {} files]", hunks, files);
}

std::string repeated_group_marker(std::uint64_t lines, std::uint64_t times) {
    return fmt::format("[previous {} lines repeated {} more times]", lines, times);
}

bool reads_as_repeated_marker(std::string_view line) {
    std::string_view inner = bracketed(line);
    return skip_text(inner, "repeated ") && skip_number(inner) && inner == " times";
}

bool reads_as_omitted_lines_marker(std::string_view line) {
    std::string_view inner = bracketed(line);
    return skip_number(inner) && inner == " lines omitted";
}

std::optional<std::uint64_t> repeated_group_size(std::string_view line) {
    std::string_view inner = bracketed(line);
    if (!skip_text(inner, "previous ")) return std::nullopt;
    const auto lines = read_number(inner);
    if (lines && skip_text(inner, " lines repeated ") && skip_number(inner) && inner == " more times")
        return lines;
    return std::nullopt;
}

bool reads_as_shortening_marker(std::string_view line) {
    std::string_view inner = bracketed(line);
    if (inner.empty()) return false;
    if (reads_as_repeated_marker(line)) return true;
    if (inner.starts_with("previous ")) return repeated_group_size(line).has_value();
    if (!skip_number(inner)) return false;
    if (inner == " lines omitted") return true;
    if (skip_text(inner, " more hunks in ")) return skip_number(inner) && inner == " files";
    return skip_text(inner, " more entries in ");
}

}  // namespace quellbox::pipeline
