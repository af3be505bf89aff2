#pragma once
// Decoding, scaling, stripping and encoding of one image, and its grey pixels for text recognition.
// Blocking and CPU-bound: run it off the event loops. Safe to call from several threads at once.
// Memory stays bounded: an image whose header declares more pixels than allowed is refused before any
// pixel is decoded, and animated images are refused rather than decoded frame by frame.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_format.hpp"

namespace quellbox::image {

struct ShrinkSettings {
    std::uint32_t max_dimension = 1024;  // largest width or height after scaling
    int jpeg_quality = 75;
    bool strip_metadata = true;
    std::uint64_t max_pixels = 50'000'000;  // of the decoded image, as its header declares
};

struct ShrunkImage {
    ImageFormat format = ImageFormat::Unknown;  // of `bytes`
    std::string bytes;     // the image to send on; the input itself when nothing made it smaller
    bool changed = false;  // bytes differ from the input
    int original_width = 0;
    int original_height = 0;
    int width = 0;
    int height = 0;
};

// Scales the image to fit max_dimension (aspect kept, never enlarged), applies its orientation to the
// pixels, strips metadata when asked, and encodes it in its own format (BMP as PNG) or as JPEG,
// whichever is smaller; transparent images stay out of JPEG. The input goes on when nothing needs
// doing and no encoding is smaller. Fails, with a text for the log, on what cannot be decoded or is
// over a limit. `format` is the sniffed format of `bytes` and must be a raster one.
std::expected<ShrunkImage, std::string> shrink_image(std::string_view bytes, ImageFormat format,
                                                     const ShrinkSettings& settings);

struct GreyPixels {
    std::vector<std::uint8_t> data;  // one byte per pixel, rows one after the other
    int width = 0;
    int height = 0;
};

// The image (as shrink_image made it) in 8-bit grey, transparency flattened onto white.
std::expected<GreyPixels, std::string> grey_pixels(std::string_view encoded, std::uint64_t max_pixels);

}  // namespace quellbox::image
