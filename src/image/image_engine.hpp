#pragma once
// The image engine: decoding, scaling and text recognition, built as a module of its own and loaded on
// the first image. Its libraries (the image codecs, the recogniser and what they pull in) are large; a
// proxy that never sees an image does not map them. image_codec.hpp and text_reader.hpp call through it.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "image/image_codec.hpp"
#include "image/text_reader.hpp"

namespace quellbox::image {

// What the module hands over: its entry points.
struct ImageEngine {
    std::expected<ShrunkImage, std::string> (*shrink_image)(std::string_view bytes, ImageFormat format,
                                                            const ShrinkSettings& settings);
    std::expected<GreyPixels, std::string> (*grey_pixels)(std::string_view encoded, std::uint64_t max_pixels);
    std::expected<TextReading, std::string> (*read_text)(const GreyPixels& pixels,
                                                         std::chrono::milliseconds budget);
};

// The module's one exported function.
inline constexpr const char* kImageEngineEntry = "quellbox_image_engine";
using ImageEngineEntry = const ImageEngine* (*)();

// The engine, loaded on the first call; every call after gives the same engine, or the same failure.
std::expected<const ImageEngine*, std::string> image_engine();

}  // namespace quellbox::image
