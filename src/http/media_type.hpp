#pragma once
// Reading a Content-Type value such as `application/json; charset="UTF-8"`: its essence (type and
// subtype) and its parameters. Names compare without regard to ASCII case; values are as written,
// without the quotes of a quoted one.

#include <optional>
#include <string_view>

namespace quellbox::http {

// The type and subtype, without the parameters and the white space around them.
std::string_view media_type_essence(std::string_view content_type);

// The value of the first parameter of that name.
std::optional<std::string_view> media_type_parameter(std::string_view content_type, std::string_view name);

}  // namespace quellbox::http
