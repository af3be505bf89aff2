#pragma once
// body_text: the text of an HTTP body for people to read (error answers of a model server, shown in
// log lines and error texts). Bytes are decoded by the charset parameter of the content-type, falling
// back to UTF-8 when the header or the parameter is missing or names a charset ICU does not know. A
// byte-order mark (UTF-8, UTF-16 little or big endian) takes precedence over the declared charset and
// is removed. Bytes that do not decode become U+FFFD. Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace quellbox::llm {

std::string body_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace quellbox::llm
