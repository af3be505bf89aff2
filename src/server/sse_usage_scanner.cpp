#include "server/sse_usage_scanner.hpp"

#include "server/token_usage.hpp"

namespace quellbox::server {

std::vector<StreamUsage> SseUsageScanner::feed(std::string_view chunk) {
    std::vector<StreamUsage> found;
    std::size_t line_feed = chunk.find('\n');
    if (line_feed == std::string_view::npos) {
        held_.append(chunk);
    } else {
        // The first line may have begun in earlier chunks; the rest lie wholly inside this one.
        if (held_.empty()) {
            examine_line(chunk.substr(0, line_feed), found);
        } else {
            held_.append(chunk.substr(0, line_feed));
            examine_line(held_, found);
            held_.clear();
        }
        std::size_t start = line_feed + 1;
        while ((line_feed = chunk.find('\n', start)) != std::string_view::npos) {
            examine_line(chunk.substr(start, line_feed - start), found);
            start = line_feed + 1;
        }
        held_.assign(chunk.substr(start));
    }
    if (held_.size() > kMaxHeldBytes) {
        held_.clear();
        held_.shrink_to_fit();
    }
    return found;
}

void SseUsageScanner::examine_line(std::string_view line, std::vector<StreamUsage>& found) const {
    if (line.ends_with('\r')) line.remove_suffix(1);
    constexpr std::string_view kData = "data: ";
    if (!line.starts_with(kData) || line == "data: [DONE]") return;
    TokenUsage usage = read_token_usage(line.substr(kData.size()));
    if (!usage.prompt_tokens || !usage.completion_tokens) return;
    if (*usage.prompt_tokens == 0 && *usage.completion_tokens == 0) return;
    found.push_back({*usage.prompt_tokens, *usage.completion_tokens});
}

}  // namespace quellbox::server
