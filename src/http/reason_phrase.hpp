#pragma once
// The standard reason phrases of HTTP status codes, as registered with IANA and, beyond the registry,
// as Beast knows them, for status lines and for texts that name a status ("503 Service Unavailable").
// Pure; safe from any thread.

#include <string>
#include <string_view>

namespace quellbox::http {

// "Too Many Requests" for 429; empty for a code without a registered phrase.
std::string_view reason_phrase(unsigned status);

// The code followed by a space and its phrase ("404 Not Found"); the bare code when it has no phrase.
std::string status_text(unsigned status);

}  // namespace quellbox::http
