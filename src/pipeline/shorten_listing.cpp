#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/block_shorteners.hpp"
#include "pipeline/line_shape.hpp"
#include "pipeline/shortening_marker.hpp"
#include "pipeline/text_lines.hpp"

namespace quellbox::pipeline {
namespace {

constexpr std::size_t kFoldersNamed = 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits off the next space-separated token; leading spaces are skipped.
std::string_view take_token(std::string_view& rest) {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    // Without a further space the token runs to the end; an empty token means that nothing is
    // left.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    return token;
}

bool is_month(std::string_view token) {
    static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return std::ranges::find(kMonths, token) != kMonths.end();
}

bool is_iso_date(std::string_view token) {
    return token.size() == 10 && is_digit(token[0]) && token[4] == '-';
}

// An `ls -l` entry split into what is always kept, its size and time, and its name.
struct LongEntry {
    // The fields are views into the parsed line and must not outlive it.
    std::string_view head;  // mode, links, owner, group
    std::string_view size;
    std::string_view time;
    std::string_view name;
};

std::optional<LongEntry> parse_long_entry(std::string_view line) {
    LongEntry entry;
    std::string_view rest = line;
    for (int i = 0; i < 4; ++i) {
        if (take_token(rest).empty()) return std::nullopt;
    }
    // For "-rw-r--r-- 1 root root  42 Jan  5 12:30 my file" the head ends after the second "root",
    // the size is "  42", the time " Jan  5 12:30" and the name "my file". Size and time keep
    // their padding until the entry is rewritten.
    entry.head = line.substr(0, line.size() - rest.size());
    // Read ahead on a copy: size and time may both be absent, and a token that is neither must
    // stay in rest for the next step.
    std::string_view after_size = rest;
    const std::string_view size = take_token(after_size);
    if (!size.empty() && is_digit(size.front()) && !is_iso_date(size)) {
        if (size.back() == ',') take_token(after_size);  // a device's "major, minor"
        entry.size = rest.substr(0, rest.size() - after_size.size());
        rest = after_size;
    }
    std::string_view after_time = rest;
    const std::string_view first = take_token(after_time);
    if (!is_month(first) && !is_iso_date(first)) {
        after_time = rest;
    } else if (is_month(first)) {
        take_token(after_time);
        take_token(after_time);
    } else if (is_iso_date(first)) {
        take_token(after_time);
        // --full-time adds a zone: "+0000".
        std::string_view zone_rest = after_time;
        // Without a zone this token is the start of the name, so it is consumed only once it has
        // matched.
        const std::string_view zone = take_token(zone_rest);
        if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) after_time = zone_rest;
    }
    if (after_time.size() != rest.size()) {
        entry.time = rest.substr(0, rest.size() - after_time.size());
        rest = after_time;
    }
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    // Taken whole rather than by token, so spaces inside a name survive.
    entry.name = rest;
    return entry;
}

std::string_view trimmed(std::string_view text) {
    while (text.starts_with(' ')) text.remove_prefix(1);
    while (text.ends_with(' ')) text.remove_suffix(1);
    return text;
}

// Fields joined by single spaces: the column padding of ls is not worth sending.
std::string rewrite_long_entry(const LongEntry& entry, const config::TextCompressionConfig& config) {
    std::string line;
    const auto add = [&](std::string_view fields) {
        for (std::string_view field = take_token(fields); !field.empty(); field = take_token(fields)) {
            if (!line.empty()) line.push_back(' ');
            line.append(field);
        }
    };
    add(entry.head);
    if (config.include_file_sizes) add(entry.size);
    if (config.include_timestamps) add(entry.time);
    line.push_back(' ');
    line.append(entry.name);
    return line;
}

// Whether a rewritten entry is read as the same entry again: a name that starts like a size or a time
// would be taken for one once the fields before it are gone.
bool reads_back(const std::string& rewritten, const config::TextCompressionConfig& config) {
    const auto again = parse_long_entry(rewritten);
    return again && rewrite_long_entry(*again, config) == rewritten;
}

// "a/b.c" gives "a", "b.c" gives "." and "/etc" gives "/".
std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == path.npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// How many tree levels deep an entry of `tree` output sits, and its name.
std::optional<std::pair<std::size_t, std::string_view>> tree_entry(std::string_view line) {
    std::size_t depth = 0;
    for (;;) {
        if (line.starts_with("\u2502\u00a0\u00a0 "))
            line.remove_prefix(8);
        else if (line.starts_with("\u2502   "))
            line.remove_prefix(6);
        else if (line.starts_with("    "))
            line.remove_prefix(4);
        else
            break;
        ++depth;
    }
    if (!line.starts_with("\u251c\u2500\u2500 ") && !line.starts_with("\u2514\u2500\u2500 "))
        return std::nullopt;
    return std::pair{depth, line.substr(10)};
}

bool is_git_status_heading(std::string_view line) {
    return line.starts_with("On branch ") || line.starts_with("Your branch ") ||
           line.starts_with("Changes ") || line.starts_with("Untracked files:") ||
           line.starts_with("nothing ") || line.starts_with("no changes ") || line.starts_with("  (use ") ||
           line.starts_with("HEAD detached");
}

// A git status entry's path: "\tmodified:   a/b.c", "\ta/new.c", " M a/b.c", "?? a/".
std::optional<std::string_view> git_status_path(std::string_view line) {
    if (line.starts_with('\t')) {
        line.remove_prefix(1);
        const std::size_t colon = line.find(":   ");
        if (colon != line.npos && line.substr(0, colon).find(' ') == line.npos) line.remove_prefix(colon + 4);
        return trimmed(line);
    }
    // Two blank status columns are plain indentation, not an entry. The size test leaves at least
    // one character for the path.
    if (line.size() > 3 && line[2] == ' ' && std::string_view("MADRCU? ").find(line[0]) != line.npos &&
        std::string_view("MADRCU? ").find(line[1]) != line.npos && !(line[0] == ' ' && line[1] == ' '))
        return line.substr(3);
    return std::nullopt;
}

// Folders in the order they first lost an entry, with how many each lost.
class DroppedByFolder {
  public:
    void add(std::string folder) {
        // A linear search keeps the folders in order of first loss, which settles ties in the
        // marker.
        auto found = std::ranges::find(folders_, folder, &std::pair<std::string, std::uint64_t>::first);
        if (found == folders_.end()) {
            folders_.emplace_back(std::move(folder), 1);
        } else {
            ++found->second;
        }
        ++total_;
    }
    std::uint64_t total() const { return total_; }

    std::string marker() const {
        // Sorted on a copy, largest first. Losses of 2 in src, 5 in lib and 2 in docs give "[9
        // more entries in 3 folders: lib (5), src (2), docs (2)]".
        auto largest = folders_;
        std::ranges::stable_sort(largest, std::greater{}, &std::pair<std::string, std::uint64_t>::second);
        std::string text = fmt::format("[{} more entries in {} folders:", total_, folders_.size());
        for (std::size_t i = 0; i < largest.size() && i < kFoldersNamed; ++i)
            text += fmt::format("{} {} ({})", i == 0 ? "" : ",", largest[i].first, largest[i].second);
        if (largest.size() > kFoldersNamed) text += ", ...";
        text += "]";
        return text;
    }

  private:
    std::vector<std::pair<std::string, std::uint64_t>> folders_;
    std::uint64_t total_ = 0;
};

}  // namespace

void shorten_listing(BlockLines lines, const config::TextCompressionConfig& config, std::string& out) {
    std::string folder = ".";
    std::vector<std::string> tree_path;  // names of the enclosing tree levels
    std::uint64_t entries = 0;
    DroppedByFolder dropped;
    for (std::string_view line : lines) {
        std::optional<std::string> entry_folder;
        std::string rewritten;
        std::string_view shown = line;
        if (is_shortening_marker(line) || line.empty() || is_git_status_heading(line) ||
            (line.starts_with("total ") && line.size() > 6 && is_digit(line[6]))) {
            // structure, not an entry
        } else if (line.ends_with(':') && line.find(' ') == line.npos) {
            folder = line.substr(0, line.size() - 1);  // an ls -R heading
        } else if (auto tree = tree_entry(line)) {
            tree_path.resize(std::min(tree_path.size(), tree->first));
            std::string path;
            for (const std::string& part : tree_path) path += part + "/";
            entry_folder = path.empty() ? "." : path.substr(0, path.size() - 1);
            tree_path.resize(tree->first);
            tree_path.emplace_back(tree->second);
        } else if (is_long_listing_entry(line)) {
            entry_folder = folder;
            if (auto parsed = parse_long_entry(line)) {
                rewritten = rewrite_long_entry(*parsed, config);
                // Otherwise the entry stays as it is, so that a second pass reads what the first did.
                if (reads_back(rewritten, config)) shown = rewritten;
            }
        } else if (auto path = git_status_path(line)) {
            entry_folder = std::string(folder_of(*path));
        } else if (line.find(' ') == line.npos && line.find('/') != line.npos) {
            entry_folder = std::string(folder_of(line));  // find output
        } else if (!line.starts_with(".") || line.size() > 1) {
            entry_folder = folder;  // a name from plain ls
        }
        if (entry_folder && entries >= config.max_files_in_listing) {
            dropped.add(std::move(*entry_folder));
            continue;
        }
        if (dropped.total() > 0) continue;  // nothing after the cut but entries is worth a line
        if (entry_folder) ++entries;
        append_line(out, shown);
    }
    if (dropped.total() > 0) append_line(out, dropped.marker());
}

}  // namespace quellbox::pipeline
