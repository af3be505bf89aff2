#include "image/image_tokens.hpp"

#include <gtest/gtest.h>

namespace quellbox::image {
namespace {

TEST(ProviderImageTokens, FollowTheTileRule) {
    struct Case {
        int width, height;
        std::uint64_t tokens;
    };
    const Case cases[] = {
        {1024, 1024, 765},   // shorter side to 768: 2x2 tiles
        {2048, 4096, 1105},  // fitted to 1024x2048, then 768x1536: 2x3 tiles
        {3840, 2160, 1105},  // fitted to 2048x1152, then 1365x768: 3x2 tiles
        {1024, 576, 765},    // no scaling; 576 rows still need two tiles
        {1024, 512, 425},    // 2x1 tiles
        {512, 512, 255},     // one tile
        {513, 512, 425},     // a pixel more needs a second tile
        {32, 32, 255},      {0, 100, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(provider_image_tokens(c.width, c.height), c.tokens) << c.width << "x" << c.height;
    }
}

}  // namespace
}  // namespace quellbox::image
