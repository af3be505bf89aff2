#pragma once
// What an image costs at the provider, by its published tile rule: the image is first fitted into
// 2048x2048, then scaled so that its shorter side is at most 768 pixels; it costs 85 tokens plus 170
// for each 512-pixel tile needed to cover it. Pure.

#include <cstdint>

namespace quellbox::image {

std::uint64_t provider_image_tokens(int width, int height);

}  // namespace quellbox::image
