// The module's entry: the implementations of image_codec.hpp and text_reader.hpp beside it, which stay
// hidden inside the module, so that they never meet the forwarding ones of the program that loads it.
#include "image/image_engine.hpp"

extern "C" __attribute__((visibility("default"))) const quellbox::image::ImageEngine*
quellbox_image_engine() {
    static constexpr quellbox::image::ImageEngine engine{
        .shrink_image = &quellbox::image::shrink_image,
        .grey_pixels = &quellbox::image::grey_pixels,
        .read_text = &quellbox::image::read_text,
    };
    return &engine;
}
