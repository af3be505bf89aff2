#include "image/image_engine.hpp"

#include <dlfcn.h>

namespace quellbox::image {
namespace {

std::expected<const ImageEngine*, std::string> load() {
    // Found through the executable's run path: beside it in a build tree, in its library folder when
    // installed. Never unloaded: its libraries keep state of their own for the process's life.
    void* module = dlopen(QUELLBOX_IMAGE_ENGINE_FILE, RTLD_NOW | RTLD_LOCAL);
    if (!module) return std::unexpected(std::string("cannot load the image engine: ") + dlerror());
    auto entry = reinterpret_cast<ImageEngineEntry>(dlsym(module, kImageEngineEntry));
    if (!entry) return std::unexpected(std::string("the image engine has no entry: ") + dlerror());
    return entry();
}

}  // namespace

std::expected<const ImageEngine*, std::string> image_engine() {
    static const std::expected<const ImageEngine*, std::string> engine = load();
    return engine;
}

std::expected<ShrunkImage, std::string> shrink_image(std::string_view bytes, ImageFormat format,
                                                     const ShrinkSettings& settings) {
    auto engine = image_engine();
    if (!engine) return std::unexpected(std::move(engine.error()));
    return (*engine)->shrink_image(bytes, format, settings);
}

std::expected<GreyPixels, std::string> grey_pixels(std::string_view encoded, std::uint64_t max_pixels) {
    auto engine = image_engine();
    if (!engine) return std::unexpected(std::move(engine.error()));
    return (*engine)->grey_pixels(encoded, max_pixels);
}

std::expected<TextReading, std::string> read_text(const GreyPixels& pixels,
                                                  std::chrono::milliseconds budget) {
    auto engine = image_engine();
    if (!engine) return std::unexpected(std::move(engine.error()));
    return (*engine)->read_text(pixels, budget);
}

}  // namespace quellbox::image
