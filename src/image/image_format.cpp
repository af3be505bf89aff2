#include "image/image_format.hpp"

#include <algorithm>
#include <array>

#include "types/ascii_case.hpp"

namespace quellbox::image {
namespace {

bool looks_like_svg(std::string_view bytes) {
    // A UTF-8 byte order mark is not in the white space set below, so left in place it would hide
    // the opening tag.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    const std::size_t first = bytes.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    bytes.remove_prefix(first);
    // The match is case-sensitive, and text that opens with anything else, such as an XML comment,
    // is refused even if an <svg tag follows.
    if (!bytes.starts_with("<?xml") && !bytes.starts_with("<svg") && !bytes.starts_with("<!DOCTYPE svg")) {
        return false;
    }
    // An XML prologue may lead anything; the root element decides, and it comes early.
    return bytes.substr(0, 4096).find("<svg") != std::string_view::npos;
}

}  // namespace

ImageFormat sniff_format(std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
    if (bytes.starts_with("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageFormat::Gif;
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
        return ImageFormat::Webp;
    if (bytes.size() >= 26 && bytes.starts_with("BM")) return ImageFormat::Bmp;
    if (looks_like_svg(bytes)) return ImageFormat::Svg;
    return ImageFormat::Unknown;
}

std::string_view media_type(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return "image/png";
        case ImageFormat::Jpeg:
            return "image/jpeg";
        case ImageFormat::Gif:
            return "image/gif";
        case ImageFormat::Webp:
            return "image/webp";
        case ImageFormat::Bmp:
            return "image/bmp";
        case ImageFormat::Svg:
            return "image/svg+xml";
        case ImageFormat::Unknown:
            break;
    }
    return "application/octet-stream";
}

// The arrays are static, so the returned span stays valid after the call.
std::span<const std::string_view> extensions(ImageFormat format) {
    static constexpr std::array<std::string_view, 1> kPng{".png"};
    static constexpr std::array<std::string_view, 2> kJpeg{".jpg", ".jpeg"};
    static constexpr std::array<std::string_view, 1> kGif{".gif"};
    static constexpr std::array<std::string_view, 1> kWebp{".webp"};
    static constexpr std::array<std::string_view, 1> kBmp{".bmp"};
    static constexpr std::array<std::string_view, 1> kSvg{".svg"};
    switch (format) {
        case ImageFormat::Png:
            return kPng;
        case ImageFormat::Jpeg:
            return kJpeg;
        case ImageFormat::Gif:
            return kGif;
        case ImageFormat::Webp:
            return kWebp;
        case ImageFormat::Bmp:
            return kBmp;
        case ImageFormat::Svg:
            return kSvg;
        case ImageFormat::Unknown:
            break;
    }
    return {};
}

bool is_allowed(ImageFormat format, const std::vector<std::string>& allowed) {
    return std::ranges::any_of(extensions(format), [&](std::string_view ending) {
        return std::ranges::any_of(allowed,
                                   [&](const std::string& entry) { return types::iequals(entry, ending); });
    });
}

}  // namespace quellbox::image
