// The SSE usage scanner, fed one stream whole and in pieces: the usage it finds must not depend on
// where the chunks of the stream happen to end, and it never holds more than its limit.
#include "server/sse_usage_scanner.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using quellbox::server::SseUsageScanner;
using quellbox::server::StreamUsage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the size of the pieces.
    const std::size_t piece = 1 + data[0] % 32;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    SseUsageScanner whole;
    const std::vector<StreamUsage> expected = whole.feed(stream);

    SseUsageScanner scanner;
    std::vector<StreamUsage> found;
    for (std::size_t offset = 0; offset < stream.size(); offset += piece) {
        for (const StreamUsage& usage : scanner.feed(stream.substr(offset, piece))) found.push_back(usage);
        if (scanner.held_bytes() > SseUsageScanner::kMaxHeldBytes) std::abort();
    }
    // A line longer than the limit is dropped when it arrives in pieces, so only shorter streams
    // must agree exactly.
    if (stream.size() <= SseUsageScanner::kMaxHeldBytes && found != expected) std::abort();
    return 0;
}
