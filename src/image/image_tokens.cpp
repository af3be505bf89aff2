#include "image/image_tokens.hpp"

#include <algorithm>
#include <cmath>

namespace quellbox::image {

std::uint64_t provider_image_tokens(int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    double w = width;
    double h = height;
    if (const double fit = 2048.0 / std::max(w, h); fit < 1.0) {
        w *= fit;
        h *= fit;
    }
    if (const double shorten = 768.0 / std::min(w, h); shorten < 1.0) {
        w *= shorten;
        h *= shorten;
    }
    const auto tiles =
        static_cast<std::uint64_t>(std::ceil(w / 512.0)) * static_cast<std::uint64_t>(std::ceil(h / 512.0));
    return 85 + 170 * tiles;
}

}  // namespace quellbox::image
