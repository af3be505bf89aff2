#pragma once
// ImageFormat: what an image's bytes say it is, whatever its data: URL or file name claims. Pure.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellbox::image {

enum class ImageFormat { Png, Jpeg, Gif, Webp, Bmp, Svg, Unknown };

// Read from the leading bytes (signatures; for SVG, an XML or <svg start).
ImageFormat sniff_format(std::string_view bytes);

// "image/png", ...; "application/octet-stream" for Unknown.
std::string_view media_type(ImageFormat format);

// The file-name endings that mean this format (".jpg" and ".jpeg" for Jpeg); none for Unknown.
std::span<const std::string_view> extensions(ImageFormat format);

// Whether one of the format's endings is in `allowed` (compared without regard to ASCII case).
bool is_allowed(ImageFormat format, const std::vector<std::string>& allowed);

}  // namespace quellbox::image
