#include "http/media_type.hpp"

#include "http/headers.hpp"
#include "types/ascii_case.hpp"

namespace quellbox::http {

std::string_view media_type_essence(std::string_view content_type) {
    return trim_ows(content_type.substr(0, content_type.find(';')));
}

std::optional<std::string_view> media_type_parameter(std::string_view content_type, std::string_view name) {
    std::size_t semicolon = content_type.find(';');
    while (semicolon != std::string_view::npos) {
        content_type.remove_prefix(semicolon + 1);
        semicolon = content_type.find(';');
        const std::string_view parameter = content_type.substr(0, semicolon);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (!types::iequals(trim_ows(parameter.substr(0, equals)), name)) continue;
        std::string_view value = trim_ows(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

}  // namespace quellbox::http
