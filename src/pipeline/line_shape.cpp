#include "pipeline/line_shape.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "pipeline/shortening_marker.hpp"
#include "pipeline/sixteen_bytes.hpp"

namespace quellbox::pipeline {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The carriage return counts as space, so a line left over from CRLF text that holds nothing else
// is blank.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return line.starts_with(prefix); });
}

bool contains_any(std::string_view line, std::initializer_list<std::string_view> needles) {
    return std::ranges::any_of(needles,
                               [&](std::string_view needle) { return line.find(needle) != line.npos; });
}

// Callers also compare the size of the result with that of the line: a difference means the line
// is indented.
std::string_view trim_left(std::string_view line) {
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    return line;
}

bool is_blank(std::string_view line) { return trim_left(line).empty(); }

// "2024-05-01", "12:03:04", "[12:03:04]", "Jan 12 10:00:01": a log line's time stamp up front.
bool starts_with_time(std::string_view line) {
    if (line.starts_with('[')) line.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < line.size() && is_digit(line[digits])) ++digits;
    if ((digits == 4 || digits == 2) && digits + 1 < line.size() &&
        (line[digits] == ':' || line[digits] == '-') && is_digit(line[digits + 1]))
        return true;
    static constexpr std::array<std::string_view, 12> kMonths{"Jan ", "Feb ", "Mar ", "Apr ", "May ", "Jun ",
                                                              "Jul ", "Aug ", "Sep ", "Oct ", "Nov ", "Dec "};
    return line.size() > 15 && line[9] == ':' &&
           std::ranges::any_of(kMonths, [&](std::string_view month) { return line.starts_with(month); });
}

// "src/a.cpp:12:5: warning: ..." and "a.py:3: error": a compiler or linter diagnostic.
bool is_diagnostic(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == line.npos || colon == 0 || colon + 1 >= line.size() || !is_digit(line[colon + 1]))
        return false;
    return line.find(' ') > colon;
}

bool is_log_line(std::string_view line) {
    const std::string_view body = trim_left(line);
    if (starts_with_time(line) || is_diagnostic(body)) return true;
    if (starts_with_any(line, {"[ RUN",
                               "[       OK",
                               "[  FAILED",
                               "[  PASSED",
                               "[----------]",
                               "[==========]",
                               "[  SKIPPED",
                               "npm ",
                               "Get:",
                               "Hit:",
                               "Ign:",
                               "Err:",
                               "Fetched ",
                               "Reading ",
                               "Building ",
                               "Setting up ",
                               "Unpacking ",
                               "Preparing to unpack",
                               "Selecting previously",
                               "Processing triggers",
                               "-- ",
                               "CMake ",
                               "make: ",
                               "make[",
                               "ninja: ",
                               "FAILED: ",
                               "In file included",
                               "Traceback ",
                               "Caused by",
                               "Exception in thread",
                               "Scanning dependencies",
                               "Consolidate compiler",
                               "Linking ",
                               "collect2",
                               "/usr/bin/ld",
                               "==",
                               "Note: ",
                               "added ",
                               "up to date",
                               "audited ",
                               "Collecting ",
                               "Downloading ",
                               "Successfully ",
                               "Requirement already",
                               "INFO",
                               "DEBUG",
                               "WARN",
                               "ERROR",
                               "TRACE",
                               "FATAL",
                               "thread '",
                               "panicked at",
                               "Segmentation fault"}))
        return true;
    if (line.size() > 5 && line[0] == '[' && (is_digit(line[1]) || line[1] == ' ') &&
        line.find("%]") != line.npos)
        return true;
    if (starts_with_any(body, {"File \"", "at ", "#", "... ", "^", "|", "--> "}) &&
        line.size() != body.size())
        return true;
    // gdb and sanitizer frames: "#3 0x55d1 in main a.cpp:4"
    if (body.size() > 3 && body[0] == '#' && is_digit(body[1])) return true;
    // A source excerpt under a diagnostic: "   12 |     int x = y;"
    if (body.size() > 2 && is_digit(body[0]) && body.find(" |") != body.npos && line.size() != body.size())
        return true;
    // "It fails since Monday." is someone telling, not a log.
    return carries_problem(line) && !looks_like_sentence(line);
}

// A file name or path: "src/a.c", "README", "ümlaut.txt".
bool is_name(std::string_view line) {
    return !line.empty() && std::ranges::all_of(line, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '/' ||
               c == '_' || c == '-' || c == '+' || c == '@' || static_cast<unsigned char>(c) >= 0x80;
    });
}

bool is_listing_line(std::string_view line) {
    if (is_long_listing_entry(line)) return true;
    if (line.starts_with("total ") && line.size() > 6 && is_digit(line[6])) return true;
    if (contains_any(line, {"\u251c\u2500\u2500 ", "\u2514\u2500\u2500 "})) return true;  // tree branches
    if (starts_with_any(line, {"On branch ", "Your branch ", "Changes not staged", "Changes to be committed",
                               "Untracked files:", "nothing to commit", "no changes added",
                               "\tmodified:", "\tnew file:", "\tdeleted:", "\trenamed:", "?? ", " M ", "M  ",
                               "A  ", "D  ", "MM ", "  (use \"git"}))
        return true;
    // find and ls output, and git status's untracked files (after a tab): one name or path alone.
    if (is_name(line) || (line.starts_with('\t') && is_name(line.substr(1)))) return true;
    // ls -R headings: "./src:", "src/http:"; a lone "Look:" is prose.
    return line.ends_with(':') && line.find(' ') == line.npos &&
           (line.starts_with('.') || line.find('/') != line.npos);
}

bool is_code_line(std::string_view line) {
    const std::string_view body = trim_left(line);
    if (starts_with_any(
            body,
            {"#include", "#define", "#pragma", "#if",     "#endif",     "import ",    "from ",   "package ",
             "def ",     "class ",  "struct ", "enum ",   "namespace ", "template",   "return",  "if (",
             "if ",      "for (",   "for ",    "while ",  "else",       "func ",      "fn ",     "pub ",
             "let ",     "const ",  "var ",    "public ", "private ",   "protected:", "public:", "private:",
             "static ",  "using ",  "//",      "/*",      "* ",         "*/",         "}",       "{",
             "@",        "try:",    "except",  "switch ", "case ",      "default:",   "auto ",   "void ",
             "int ",     "std::"}))
        return true;
    const char last = line.back() == '\r' && line.size() > 1 ? line[line.size() - 2] : line.back();
    if (last == ';' || last == '{' || last == '}' || last == ',' || last == '(' || last == ')') return true;
    // Indented text without sentence punctuation reads as code in a file dump.
    return line.size() != body.size() && last != '.' && last != '?';
}

}  // namespace

namespace {

// Whether a problem word starts at `at`, in any case. The words are all letters, for which or-ing 0x20
// folds case exactly.
bool problem_word_at(std::string_view line, std::size_t at) {
    const std::string_view rest = line.substr(at);
    const auto is = [&](std::string_view word) {
        if (rest.size() < word.size()) return false;
        for (std::size_t k = 1; k < word.size(); ++k) {
            if ((rest[k] | 0x20) != word[k]) return false;
        }
        return true;
    };
    switch (rest[0] | 0x20) {
        case 'a':
            return is("abort") || is("assert");
        case 'c':
            return is("critical");
        case 'e':
            return is("error") || is("exception");
        case 'f':
            return is("fail") || is("fatal") || is("fault");
        case 'p':
            return is("panic");
        case 's':
            return is("sanitizer");
        case 't':
            return is("traceback");
        case 'w':
            return is("warn");
        default:
            return false;
    }
}

#if defined(__SSE2__)
// The lanes of `first`, with the next two bytes in `second` and `third`, that begin the first three
// letters of some problem word (all folded to lower case): only those are looked at closely. Grouped
// by the letter the words share: err exc, war fai fat fau pan san, tra cri, abo ass. Written once for
// vectors of any width; always inlined and passed by reference, so no vector crosses a call.
template <class Bytes>
[[gnu::always_inline]] inline void find_word_starts(const Bytes& first, const Bytes& second,
                                                    const Bytes& third, Bytes& starts) {
    const Bytes e_then =
        (first == 'e') & (((second == 'r') & (third == 'r')) | ((second == 'x') & (third == 'c')));
    const Bytes f_then = (first == 'f') & ((third == 'i') | (third == 't') | (third == 'u'));
    const Bytes then_an = (third == 'n') & ((first == 'p') | (first == 's'));
    const Bytes then_a = (second == 'a') & (f_then | then_an | ((first == 'w') & (third == 'r')));
    const Bytes then_r =
        (second == 'r') & (((first == 't') & (third == 'a')) | ((first == 'c') & (third == 'i')));
    const Bytes a_then =
        (first == 'a') & (((second == 'b') & (third == 'o')) | ((second == 's') & (third == 's')));
    starts = e_then | then_a | then_r | a_then;
}

using SixteenBytes = signed char __attribute__((vector_size(16)));

// Of the sixteen positions from `at`, those where a problem word may begin.
unsigned problem_word_candidates(std::string_view line, std::size_t at) {
    const auto folded = [&](std::size_t from) {
        return SixteenBytes(_mm_or_si128(load_sixteen(line, from), _mm_set1_epi8(0x20)));
    };
    SixteenBytes lanes;
    find_word_starts(folded(at), folded(at + 1), folded(at + 2), lanes);
    return static_cast<unsigned>(_mm_movemask_epi8(__m128i(lanes)));
}

#if defined(__x86_64__)
// Where the processor has them, 32-byte vectors look at 32 positions a step.
using ThirtyTwoBytes = signed char __attribute__((vector_size(32)));

[[gnu::target("avx2")]] ThirtyTwoBytes folded_thirty_two(const char* bytes) {
    ThirtyTwoBytes loaded;
    std::memcpy(&loaded, bytes, sizeof loaded);
    return loaded | 0x20;
}

// Hands `check` the candidates of each 32 positions up to the last 33 bytes of the text, and returns
// where it stopped. The loop is the wide function, so that `check` inlines into it.
template <class Check>
[[gnu::target("avx2")]] std::size_t check_wide_steps(std::string_view text, Check&& check) {
    std::size_t at = 0;
    for (; at + 34 <= text.size(); at += 32) {
        const char* bytes = text.data() + at;
        ThirtyTwoBytes lanes;
        find_word_starts(folded_thirty_two(bytes), folded_thirty_two(bytes + 1), folded_thirty_two(bytes + 2),
                         lanes);
        check(at, static_cast<unsigned>(_mm256_movemask_epi8(__m256i(lanes))));
    }
    return at;
}

bool has_wide_vectors() {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}
#endif
#endif

}  // namespace

bool carries_problem(std::string_view line) {
#if defined(__SSE2__)
    const auto any_word_at = [&](std::size_t from, unsigned candidates) {
        for (; candidates != 0; candidates &= candidates - 1) {
            if (problem_word_at(line, from + static_cast<std::size_t>(__builtin_ctz(candidates))))
                return true;
        }
        return false;
    };
    // Past the line the loads read zeros, which match no letter.
    for (std::size_t i = 0; i + 2 < line.size(); i += 16) {
        if (any_word_at(i, problem_word_candidates(line, i))) return true;
    }
    return false;
#else
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (problem_word_at(line, i)) return true;
    }
    return false;
#endif
}

std::vector<bool> lines_carrying_problems(std::span<const std::string_view> lines) {
    std::vector<bool> problem(lines.size(), false);
    if (lines.empty()) return problem;
    const char* begin = lines.front().data();
    const std::string_view text(begin,
                                static_cast<std::size_t>(lines.back().data() + lines.back().size() - begin));
    // A candidate that spans a line ending holds a carriage return or a line feed, which match no
    // letter: every candidate lies within one line, and its line is found walking forwards.
    std::size_t line = 0;
    const auto check = [&](std::size_t at) {
        const char* candidate = begin + at;
        while (candidate >= lines[line].data() + lines[line].size()) ++line;
        if (problem[line] || candidate < lines[line].data()) return;
        problem[line] =
            problem_word_at(lines[line], static_cast<std::size_t>(candidate - lines[line].data()));
    };
#if defined(__SSE2__)
    const auto check_all = [&](std::size_t from, unsigned candidates) {
        for (; candidates != 0; candidates &= candidates - 1)
            check(from + static_cast<std::size_t>(std::countr_zero(candidates)));
    };
    std::size_t i = 0;
#if defined(__x86_64__)
    if (has_wide_vectors()) i = check_wide_steps(text, check_all);
#endif
    for (; i + 2 < text.size(); i += 16) check_all(i, problem_word_candidates(text, i));
#else
    for (std::size_t i = 0; i < text.size(); ++i) check(i);
#endif
    return problem;
}

bool is_long_listing_entry(std::string_view line) {
    // The highest index read below is 11, after an optional mark at index 10.
    if (line.size() < 12) return false;
    static constexpr std::string_view kTypes = "-dlcbps";
    if (kTypes.find(line[0]) == kTypes.npos) return false;
    // Nine permission characters follow the type, as in "drwxr-xr-x"; s, S, t and T are the
    // setuid, setgid and sticky forms.
    for (std::size_t i = 1; i < 10; ++i) {
        if (std::string_view("rwxsStT-").find(line[i]) == std::string_view::npos) return false;
    }
    std::size_t space = 10;
    // One mark may follow the permissions, as in "-rw-r--r--. 1", and the space then moves from
    // index 10 to 11.
    if (line[space] == '.' || line[space] == '+' || line[space] == '@') ++space;
    return line[space] == ' ';
}

bool looks_like_sentence(std::string_view line) {
    const std::string_view body = trim_left(line);
    if (body.empty()) return false;
    const char first = body.front();
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') ||
          static_cast<unsigned char>(first) >= 0x80))
        return false;
    std::string_view end = body;
    while (!end.empty() && is_space(end.back())) end.remove_suffix(1);
    const std::size_t words = static_cast<std::size_t>(std::ranges::count(end, ' ')) + 1;
    if (end.back() == '?') return true;
    return words >= 3 && (end.back() == '.' || end.back() == '!' || end.back() == ':');
}

LineShape line_shape(std::string_view line) {
    if (is_blank(line)) return LineShape::blank;
    if (is_shortening_marker(line)) return LineShape::marker;
    if (starts_with_any(line, {"diff --git ", "diff -", "--- a/", "+++ b/", "@@ -", "index ", "--- /dev/null",
                               "+++ /dev/null", "new file mode", "deleted file mode", "similarity index",
                               "rename from", "rename to", "Binary files "}))
        return LineShape::diff_header;
    if (is_listing_line(line)) return LineShape::listing;
    if (is_log_line(line)) return LineShape::log;
    if (is_code_line(line)) return LineShape::code;
    return LineShape::prose;
}

}  // namespace quellbox::pipeline
