#include "image/data_url.hpp"

#include "types/ascii_case.hpp"
#include "types/base64.hpp"

namespace quellbox::image {

bool is_data_url(std::string_view url) { return types::istarts_with(url, "data:"); }

std::expected<DataUrl, std::string> decode_data_url(std::string_view url) {
    if (!is_data_url(url)) return std::unexpected("not a data: URL");
    url.remove_prefix(5);
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) return std::unexpected("data: URL without a comma");
    std::string_view header = url.substr(0, comma);
    const std::string_view payload = url.substr(comma + 1);

    if (!types::iends_with(header, ";base64")) return std::unexpected("data: URL not base64-encoded");

    auto bytes = types::base64_decode(payload);
    if (!bytes) return std::unexpected("invalid base64 in data: URL");
    return DataUrl{.media_type = std::string(header.substr(0, header.find(';'))), .bytes = std::move(*bytes)};
}

std::string encode_data_url(std::string_view media_type, std::string_view bytes) {
    std::string url = "data:";
    url.append(media_type);
    url.append(";base64,");
    url.append(types::base64_encode(bytes));
    return url;
}

}  // namespace quellbox::image
