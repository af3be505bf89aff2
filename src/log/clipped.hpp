#pragma once
// Clipped: a text the proxy does not choose (a client's model name, a model server's error text) as a
// log line shows it. Up to kClippedBytes bytes it is written whole; a longer one is cut to its first
// kClippedBytes bytes, never inside a UTF-8 sequence, and followed by a marker with its whole length:
// "gpt-aaaa…(2097152 bytes)". So one request cannot make a log line, or the file queue behind the
// logger, as large as its body. Usage: logger.info("model={}", log::clipped(model)).

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

namespace quellbox::log {

inline constexpr std::size_t kClippedBytes = 256;

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

struct Clipped {
    std::string_view text;
};

inline Clipped clipped(std::string_view text) { return Clipped{text}; }

}  // namespace quellbox::log

template <>
struct fmt::formatter<quellbox::log::Clipped> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const quellbox::log::Clipped& value,
                                         fmt::format_context& context) const;
};
