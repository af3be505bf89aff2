// Shortening of any text, in either mode and with small limits chosen by the first byte: it never
// crashes, a structured result is never longer than its input (plus a final line feed) and shortening
// it again changes nothing, and a lines result is never longer than its input plus the marker line.
#include "pipeline/text_shortener.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using quellbox::config::TextCompressionMode;
    const std::uint8_t knobs = data[0];
    const quellbox::config::TextCompressionConfig config{
        .mode = (knobs & 1) != 0 ? TextCompressionMode::structured : TextCompressionMode::lines,
        .max_files_in_listing = static_cast<std::uint64_t>((knobs >> 1) & 3),
        .keep_last_lines = static_cast<std::uint64_t>((knobs >> 3) & 1),
        .max_lines_per_file = static_cast<std::uint64_t>((knobs >> 4) & 3),
        .max_diff_hunks = static_cast<std::uint64_t>((knobs >> 6) & 1),
        .include_file_sizes = (knobs & 0x80) != 0,
        .include_timestamps = (knobs & 0x40) != 0,
    };
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto once = quellbox::pipeline::shorten_text(text, config);
    if (config.mode == TextCompressionMode::structured) {
        if (once.text.size() > text.size() + 1) std::abort();
        if (quellbox::pipeline::shorten_text(once.text, config).text != once.text) std::abort();
    } else if (once.text.size() > text.size() + 80) {
        std::abort();
    }
    return 0;
}
