// The codec on images made at test time: scaling, orientation, metadata, the choice of encoding, and
// inputs that must be refused without decoding them.
#include "image/image_codec.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/test_images.hpp"

namespace quellbox::image {
namespace {

using testing::inspect;

ShrunkImage shrink(const std::string& bytes, ShrinkSettings settings = {}) {
    auto shrunk = shrink_image(bytes, sniff_format(bytes), settings);
    if (!shrunk) {
        ADD_FAILURE() << shrunk.error();
        return {};
    }
    return std::move(*shrunk);
}

struct ScaleCase {
    std::string name;
    int width, height;
    std::uint32_t max_dimension;
    int expected_width, expected_height;
};

class Scaling : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(Scaling, FitsTheLargerSideKeepingTheAspect) {
    const ScaleCase& c = GetParam();
    const ShrunkImage shrunk =
        shrink(testing::photo_png(c.width, c.height), {.max_dimension = c.max_dimension});
    EXPECT_EQ(shrunk.original_width, c.width);
    EXPECT_EQ(shrunk.original_height, c.height);
    EXPECT_EQ(shrunk.width, c.expected_width);
    EXPECT_EQ(shrunk.height, c.expected_height);
    const testing::ImageFacts facts = inspect(shrunk.bytes);
    ASSERT_TRUE(facts.readable);
    EXPECT_EQ(facts.width, c.expected_width);
    EXPECT_EQ(facts.height, c.expected_height);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Scaling,
                         ::testing::Values(ScaleCase{"Landscape", 3840, 2160, 1024, 1024, 576},
                                           ScaleCase{"Portrait", 600, 1600, 1024, 384, 1024},
                                           ScaleCase{"SmallerIsNeverEnlarged", 800, 600, 1024, 800, 600},
                                           ScaleCase{"ExactlyAtTheLimit", 1024, 300, 1024, 1024, 300},
                                           ScaleCase{"TinyLimit", 400, 200, 16, 16, 8}),
                         [](const ::testing::TestParamInfo<ScaleCase>& info) { return info.param.name; });

TEST(Metadata, GpsIsPresentBeforeAndGoneAfterStripping) {
    const std::string photo = testing::photo_jpeg_with_gps(1600, 1200);
    const testing::ImageFacts before = inspect(photo);
    ASSERT_TRUE(before.exif);
    ASSERT_TRUE(before.gps);

    const ShrunkImage stripped = shrink(photo, {.strip_metadata = true});
    const testing::ImageFacts after = inspect(stripped.bytes);
    ASSERT_TRUE(after.readable);
    EXPECT_FALSE(after.exif);
    EXPECT_FALSE(after.gps);

    const ShrunkImage kept = shrink(photo, {.strip_metadata = false});
    EXPECT_TRUE(inspect(kept.bytes).gps);
}

TEST(Metadata, SmallPhotoStillLosesItsGps) {
    // Nothing to scale, yet the position must not leave the machine.
    const std::string photo = testing::photo_jpeg_with_gps(300, 200);
    const ShrunkImage shrunk = shrink(photo);
    EXPECT_TRUE(shrunk.changed);
    EXPECT_FALSE(inspect(shrunk.bytes).gps);
}

TEST(Metadata, OrientationIsAppliedToThePixelsBeforeStripping) {
    // Orientation 6: stored 400 wide and 200 high, shown turned a quarter clockwise.
    const ShrunkImage shrunk = shrink(testing::photo_jpeg_with_gps(400, 200, 6));
    const testing::ImageFacts facts = inspect(shrunk.bytes);
    EXPECT_EQ(facts.width, 200);
    EXPECT_EQ(facts.height, 400);
    EXPECT_FALSE(facts.exif);
}

TEST(Encoding, JpegOnlyWhenItIsSmaller) {
    const std::string photo = testing::photo_png(1600, 1000);
    const ShrunkImage from_photo = shrink(photo);
    EXPECT_EQ(from_photo.format, ImageFormat::Jpeg);
    EXPECT_EQ(inspect(from_photo.bytes).loader, "jpegload_buffer");
    EXPECT_LT(from_photo.bytes.size(), photo.size());

    // Sharp lines on flat colour: PNG stays smaller.
    const std::string diagram = testing::flat_png(1600, 1000);
    const ShrunkImage from_diagram = shrink(diagram);
    EXPECT_EQ(from_diagram.format, ImageFormat::Png);
    EXPECT_EQ(inspect(from_diagram.bytes).loader, "pngload_buffer");
    EXPECT_EQ(from_diagram.width, 1024);
}

TEST(Encoding, AnImageThatNeedsNothingGoesOnAsItCame) {
    const std::string diagram = testing::flat_png(300, 200);
    const ShrunkImage shrunk = shrink(diagram);
    EXPECT_FALSE(shrunk.changed);
    EXPECT_EQ(shrunk.bytes, diagram);
    EXPECT_EQ(shrunk.format, ImageFormat::Png);
}

TEST(Encoding, UnusualButValidImagesBecomeEightBitRgb) {
    for (const std::string& bytes : {testing::cmyk_jpeg(800, 600), testing::sixteen_bit_png(800, 600)}) {
        const ShrunkImage shrunk = shrink(bytes);
        const testing::ImageFacts facts = inspect(shrunk.bytes);
        ASSERT_TRUE(facts.readable);
        EXPECT_TRUE(shrunk.changed);
        EXPECT_EQ(facts.bands, 3);
        EXPECT_EQ(facts.bits, 8);
        EXPECT_EQ(facts.width, 800);
    }
}

struct RefusalCase {
    std::string name;
    std::function<std::string()> make;  // called by the test: images are not made at registration
    std::string reason;                 // part of the failure's text
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, AreFailuresNotCrashes) {
    const RefusalCase& c = GetParam();
    const std::string bytes = c.make();
    auto shrunk = shrink_image(bytes, sniff_format(bytes), {.max_pixels = 50'000'000});
    ASSERT_FALSE(shrunk);
    EXPECT_NE(shrunk.error().find(c.reason), std::string::npos) << shrunk.error();
}

std::string truncated(std::string bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, Refusals,
    ::testing::Values(RefusalCase{"DecompressionBomb",
                                  [] { return testing::png_declaring(100'000, 100'000); },
                                  "over the limit of 50000000 pixels"},
                      RefusalCase{"JustOverThePixelLimit",
                                  [] { return testing::png_declaring(10'000, 5'001); }, "10000x5001 pixels"},
                      RefusalCase{"TruncatedJpeg",
                                  [] { return truncated(testing::photo_jpeg_with_gps(800, 600)); },
                                  "cannot decode"},
                      RefusalCase{"AnimatedGifOfTenThousandFrames",
                                  [] { return testing::animated_gif(10'000); }, "animated image of"},
                      RefusalCase{"PngSignatureThenGarbage",
                                  [] { return std::string("\x89PNG\r\n\x1A\n", 8) + std::string(64, 'x'); },
                                  "cannot decode"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(GreyPixels, OneBytePerPixelOfTheImage) {
    auto pixels = grey_pixels(testing::photo_png(120, 80), 50'000'000);
    ASSERT_TRUE(pixels) << pixels.error();
    EXPECT_EQ(pixels->width, 120);
    EXPECT_EQ(pixels->height, 80);
    EXPECT_EQ(pixels->data.size(), 120u * 80u);
    EXPECT_FALSE(grey_pixels(testing::png_declaring(3000, 3000), 1'000'000));
}

}  // namespace
}  // namespace quellbox::image
