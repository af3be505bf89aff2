#include "log/clipped.hpp"

namespace quellbox::log {

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // A sequence is at most four bytes, so its lead byte is at most three before the cut; going back
    // no further keeps a run of stray continuation bytes from eating the whole prefix.
    std::size_t cut = max_bytes;
    const auto continues = [&](std::size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    for (int step = 0; step < 3 && cut > 0 && continues(cut); ++step) --cut;
    return text.substr(0, cut);
}

}  // namespace quellbox::log

fmt::format_context::iterator fmt::formatter<quellbox::log::Clipped>::format(
    const quellbox::log::Clipped& value, fmt::format_context& context) const {
    using namespace quellbox::log;
    if (value.text.size() <= kClippedBytes) return fmt::format_to(context.out(), "{}", value.text);
    return fmt::format_to(context.out(), "{}\u2026({} bytes)", utf8_prefix(value.text, kClippedBytes),
                          value.text.size());
}
