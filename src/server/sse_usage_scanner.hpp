#pragma once
// SseUsageScanner: finds the token usage in a stream of server-sent events as the bytes pass by.
// Lines end at a line feed (one carriage return before it is dropped); only "data: " lines other than
// "data: [DONE]" are parsed, and an event counts when its usage holds two non-negative integers that
// are not both zero. At most kMaxHeldBytes of an unfinished line are held back. No I/O; one instance
// per stream, used by one task at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quellbox::server {

struct StreamUsage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;

    bool operator==(const StreamUsage&) const = default;
};

class SseUsageScanner {
  public:
    static constexpr std::size_t kMaxHeldBytes = 65536;

    // Examines the lines that this chunk completes; returns the usage of each counted event, in order.
    std::vector<StreamUsage> feed(std::string_view chunk);

    std::size_t held_bytes() const { return held_.size(); }

  private:
    void examine_line(std::string_view line, std::vector<StreamUsage>& found) const;

    std::string held_;
};

}  // namespace quellbox::server
