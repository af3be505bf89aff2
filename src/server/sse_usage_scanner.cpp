#include "server/sse_usage_scanner.hpp"

#include "server/token_usage.hpp"

namespace quellbox::server {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the event data may hold a "usage" member whose value is an object, the only kind that
// counts. Most events of a stream hold none, or "usage":null, and are passed over without being
// parsed. Member names may be written with escapes, so data with any "\u" goes to the parser.
bool may_hold_usage(std::string_view data) {
    if (data.find("\\u") != std::string_view::npos) return true;
    // Found by its 'g': a quote, the name's first byte, comes dozens of times in every event (and each
    // one costs a search call), a 'g' seldom.
    constexpr std::string_view kName = "\"usage\"";
    constexpr std::size_t kBeforeG = 4;
    for (std::size_t g = data.find('g', kBeforeG); g != std::string_view::npos; g = data.find('g', g + 1)) {
        const std::size_t at = g - kBeforeG;
        if (data.substr(at, kName.size()) != kName) continue;
        std::size_t next = at + kName.size();
        while (next < data.size() && is_json_space(data[next])) ++next;
        if (next == data.size() || data[next] != ':') continue;
        ++next;
        while (next < data.size() && is_json_space(data[next])) ++next;
        if (next < data.size() && data[next] == '{') return true;
    }
    return false;
}

}  // namespace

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
    std::string_view data = line.substr(kData.size());
    if (!may_hold_usage(data)) return;
    TokenUsage usage = read_token_usage(data);
    if (!usage.prompt_tokens || !usage.completion_tokens) return;
    if (*usage.prompt_tokens == 0 && *usage.completion_tokens == 0) return;
    found.push_back({*usage.prompt_tokens, *usage.completion_tokens});
}

}  // namespace quellbox::server
