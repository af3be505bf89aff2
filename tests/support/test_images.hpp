#pragma once
// Images made at test time, as encoded bytes, and what a test needs to know of encoded bytes. Built
// with the imaging library the proxy uses; nothing is read from files.

#include <cstdint>
#include <string>
#include <string_view>

namespace quellbox::testing {

// Smooth colour gradients with a little noise: photo-like, far smaller as JPEG than as PNG.
std::string photo_png(int width, int height);
// The same as a JPEG at quality 95, with an EXIF block holding a GPS position and the given
// orientation (1 = upright, 6 = to be turned 90 degrees clockwise).
std::string photo_jpeg_with_gps(int width, int height, int orientation = 1);
// Black text on white, wrapped to `width` pixels: a screenshot of a paragraph.
std::string text_png(std::string_view text, int width, int dpi = 150);
// A few flat colours with sharp edges, like a UI screenshot or a diagram: smaller as PNG than as JPEG.
std::string flat_png(int width, int height);
// 16 bits per channel.
std::string sixteen_bit_png(int width, int height);
// Four channels, CMYK.
std::string cmyk_jpeg(int width, int height);
// `frames` frames of 8x8 pixels.
std::string animated_gif(int frames);
// A valid PNG signature and header declaring width x height, with one tiny compressed row after it.
std::string png_declaring(std::uint32_t width, std::uint32_t height);

struct ImageFacts {
    bool readable = false;
    int width = 0;
    int height = 0;
    int bands = 0;
    int bits = 0;        // per channel
    std::string loader;  // e.g. "jpegload_buffer"
    bool exif = false;   // an EXIF block is present
    bool gps = false;    // the EXIF block holds a GPS latitude
};

ImageFacts inspect(std::string_view bytes);

}  // namespace quellbox::testing
