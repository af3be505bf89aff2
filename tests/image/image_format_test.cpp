#include "image/image_format.hpp"

#include <gtest/gtest.h>

namespace quellbox::image {
namespace {

using namespace std::string_literals;

struct SniffCase {
    std::string name;
    std::string bytes;
    ImageFormat format;
};

class Sniffing : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Sniffing, TheBytesDecideNotTheName) { EXPECT_EQ(sniff_format(GetParam().bytes), GetParam().format); }

INSTANTIATE_TEST_SUITE_P(
    Signatures, Sniffing,
    ::testing::Values(SniffCase{"Png", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16), ImageFormat::Png},
                      SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, ImageFormat::Jpeg},
                      SniffCase{"Gif87", "GIF87a\x01\x00", ImageFormat::Gif},
                      SniffCase{"Gif89", "GIF89a\x01\x00", ImageFormat::Gif},
                      SniffCase{"Webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, ImageFormat::Webp},
                      SniffCase{"RiffThatIsNotWebp", "RIFF\x24\x00\x00\x00WAVEfmt "s, ImageFormat::Unknown},
                      SniffCase{"Bmp", "BM" + std::string(40, '\0'), ImageFormat::Bmp},
                      SniffCase{"ShortBm", "BM", ImageFormat::Unknown},
                      SniffCase{"Svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", ImageFormat::Svg},
                      SniffCase{"SvgWithPrologAndBom", "\xEF\xBB\xBF\n<?xml version=\"1.0\"?>\n<svg/>",
                                ImageFormat::Svg},
                      SniffCase{"XmlThatIsNotSvg", "<?xml version=\"1.0\"?><feed/>", ImageFormat::Unknown},
                      SniffCase{"Html", "<html><svg/></html>", ImageFormat::Unknown},
                      SniffCase{"TruncatedPng", "\x89PNG", ImageFormat::Unknown},
                      SniffCase{"Empty", "", ImageFormat::Unknown}),
    [](const ::testing::TestParamInfo<SniffCase>& info) { return info.param.name; });

TEST(AllowedExtensions, MatchTheSniffedFormatIgnoringCase) {
    const std::vector<std::string> allowed{".PNG", ".jpeg", ".gif"};
    EXPECT_TRUE(is_allowed(ImageFormat::Png, allowed));
    EXPECT_TRUE(is_allowed(ImageFormat::Jpeg, allowed));  // .jpeg names JPEG as well as .jpg
    EXPECT_TRUE(is_allowed(ImageFormat::Gif, allowed));
    EXPECT_FALSE(is_allowed(ImageFormat::Webp, allowed));
    EXPECT_FALSE(is_allowed(ImageFormat::Unknown, allowed));
    EXPECT_FALSE(is_allowed(ImageFormat::Svg, {".svg.png"}));
    EXPECT_FALSE(is_allowed(ImageFormat::Png, {}));
}

}  // namespace
}  // namespace quellbox::image
