/*
 * Runs text recognition on generated images: grey decodes PNG bytes into pixels, and read_text
 * turns those into words under a time limit. The checks use bounds and single words, which leaves
 * room for misread characters.
 */
#include "image/text_reader.hpp"

#include <gtest/gtest.h>

#include "support/test_images.hpp"

namespace quellbox::image {
namespace {

constexpr std::string_view kParagraph =
    "The build failed because the linker could not find the symbol for the configuration loader. "
    "Check that the library is listed among the dependencies of the server module and rebuild.";

GreyPixels grey(const std::string& bytes) {
    auto pixels = grey_pixels(bytes, 50'000'000);
    // ASSERT macros need a void function, so a decoding error is recorded here and empty pixels go
    // on to the caller.
    if (!pixels) ADD_FAILURE() << pixels.error();
    return pixels ? std::move(*pixels) : GreyPixels{};
}

TEST(TextReader, ReadsARenderedParagraph) {
    auto reading = read_text(grey(testing::text_png(kParagraph, 900)), std::chrono::seconds(30));
    ASSERT_TRUE(reading) << reading.error();
    EXPECT_FALSE(reading->timed_out);
    EXPECT_GE(reading->words, 25u);
    EXPECT_GT(reading->mean_confidence, 0.8);
    EXPECT_NE(reading->text.find("linker"), std::string::npos) << reading->text;
    EXPECT_NE(reading->text.find("configuration"), std::string::npos) << reading->text;
}

TEST(TextReader, FindsFewWordsInAPhoto) {
    auto reading = read_text(grey(testing::photo_png(640, 480)), std::chrono::seconds(30));
    ASSERT_TRUE(reading) << reading.error();
    EXPECT_LT(reading->words, 20u);
}

TEST(TextReader, StopsAtItsDeadline) {
    std::string long_text;
    for (int i = 0; i < 12; ++i) long_text += std::string(kParagraph) + " ";
    // Twelve paragraphs are too much for 1 ms. Running out of time is still a successful result,
    // with timed_out set and no partial text.
    auto reading = read_text(grey(testing::text_png(long_text, 1800)), std::chrono::milliseconds(1));
    ASSERT_TRUE(reading) << reading.error();
    EXPECT_TRUE(reading->timed_out);
    EXPECT_TRUE(reading->text.empty());
}

}  // namespace
}  // namespace quellbox::image
