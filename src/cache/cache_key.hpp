#pragma once
// CacheKey: what identifies a cached answer. A SHA-256 over the URL a request goes to, the request's
// body as that server receives it (without the stream members, so that a streamed and a whole answer
// share a key), and a SHA-256 of the caller's authorization value: an answer is never served under
// other credentials, and neither the key nor an entry holds the credentials themselves.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellbox::cache {

using CacheKey = std::array<std::uint8_t, 32>;

CacheKey cache_key(std::string_view url, std::string_view body,
                   std::optional<std::string_view> authorization);

// SHA-256 of a text.
CacheKey sha256(std::string_view text);

}  // namespace quellbox::cache
