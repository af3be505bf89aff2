#pragma once
// Lines of a message text as the shorteners see them: a text is divided at line feeds; a carriage
// return right before a line feed belongs to the ending; a final line feed starts no further line; an
// empty text has no lines. Views only, nothing is copied: the text must outlive what these return.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quellbox::pipeline {

std::uint64_t count_lines(std::string_view text);

// The lines of the text, without their endings, and without any carriage returns before those: a line
// written back with a plain line feed must read back the same.
std::vector<std::string_view> split_lines(std::string_view text);

// Appends the line and one plain line feed.
inline void append_line(std::string& out, std::string_view line) {
    out.append(line);
    out.push_back('\n');
}

// Reads lines one at a time from the front of a text.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : rest_(text) {}

    bool done() const { return rest_.empty(); }
    // The next line without its ending; only while !done().
    std::string_view next();
    // What has not been read yet, endings included.
    std::string_view rest() const { return rest_; }

  private:
    std::string_view rest_;
};

// The offset in text at which its last `count` lines begin (0 when it has no more than that).
std::size_t start_of_last_lines(std::string_view text, std::uint64_t count);

}  // namespace quellbox::pipeline
