#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "pipeline/block_shorteners.hpp"
#include "pipeline/shortening_marker.hpp"
#include "pipeline/text_lines.hpp"

namespace quellbox::pipeline {
namespace {

struct HunkSpan {
    std::int64_t old_lines = 1;
    std::int64_t new_lines = 1;
};

// "@@ -12,5 +12,7 @@ ...": the line counts of each side; a count left out is 1.
std::optional<HunkSpan> hunk_header(std::string_view line) {
    if (!line.starts_with("@@ -")) return std::nullopt;
    HunkSpan span;
    const auto read_side = [&](std::string_view& rest, std::int64_t& count) {
        std::uint64_t number = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
        if (ec != std::errc()) return false;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        if (rest.starts_with(',')) {
            rest.remove_prefix(1);
            auto [after, ec2] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
            if (ec2 != std::errc()) return false;
            rest.remove_prefix(static_cast<std::size_t>(after - rest.data()));
            // Counted down line by line: a count beyond any real hunk cannot run over.
            count = static_cast<std::int64_t>(std::min<std::uint64_t>(number, std::uint64_t{1} << 40));
        }
        return true;
    };
    std::string_view rest = line.substr(4);
    // A line starting with "@@ -" counts as a hunk even when its numbers cannot be read; a side
    // not read keeps its count of 1.
    if (!read_side(rest, span.old_lines) || !rest.starts_with(" +")) return span;
    rest.remove_prefix(2);
    read_side(rest, span.new_lines);
    return span;
}

// Where each hunk begins, and where the header lines of the file holding it begin.
struct Hunk {
    std::size_t begin;
    std::size_t file_begin;  // == begin unless this is the first hunk after a file header
    std::size_t file;        // counts files from 0
};

std::vector<Hunk> find_hunks(BlockLines lines) {
    std::vector<Hunk> hunks;
    std::size_t file = 0;
    std::optional<std::size_t> header_begin;
    std::int64_t old_left = 0, new_left = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const bool in_hunk = old_left > 0 || new_left > 0;
        if (auto span = hunk_header(line)) {
            hunks.push_back({i, header_begin.value_or(i), file});
            header_begin.reset();
            old_left = span->old_lines;
            new_left = span->new_lines;
            continue;
        }
        if (in_hunk) {
            const char first = line.empty() ? ' ' : line.front();
            if (first == ' ') {
                --old_left;
                --new_left;
                continue;
            }
            if (first == '-') {
                --old_left;
                continue;
            }
            if (first == '+') {
                --new_left;
                continue;
            }
            if (first == '\\') continue;
            old_left = new_left = 0;
        }
        const bool starts_file =
            line.starts_with("diff ") ||
            (line.starts_with("--- ") && i + 1 < lines.size() && lines[i + 1].starts_with("+++ "));
        if (starts_file && !(header_begin && line.starts_with("--- "))) {
            if (!hunks.empty() || header_begin) ++file;
            header_begin = i;
        }
    }
    return hunks;
}

}  // namespace

void shorten_diff(BlockLines lines, std::uint64_t max_hunks, std::string& out) {
    const std::vector<Hunk> hunks = find_hunks(lines);
    std::size_t keep_until = lines.size();
    if (hunks.size() > max_hunks) keep_until = hunks[max_hunks].file_begin;
    for (std::size_t i = 0; i < keep_until; ++i) append_line(out, lines[i]);
    if (keep_until == lines.size()) return;
    std::uint64_t files = 0;
    std::optional<std::size_t> last_file;
    for (std::size_t h = max_hunks; h < hunks.size(); ++h) {
        // File numbers never fall from one hunk to the next, so comparing with the last is enough.
        // Hunks of files 0, 0, 1, 1 with max_hunks 1 give 3 hunks in 2 files.
        if (hunks[h].file != last_file) ++files;
        last_file = hunks[h].file;
    }
    append_line(out, more_hunks_marker(hunks.size() - max_hunks, files));
}

}  // namespace quellbox::pipeline
