#include "pipeline/image_processor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellbox::pipeline {
namespace {

using types::ImageProcessingResult;

// The path is kept as raw bytes, so a row may hold text that is not valid UTF-8.
struct PathCase {
    std::string path;
    bool dropped;
};

class DefaultVerdicts : public testing::TestWithParam<PathCase> {};

TEST_P(DefaultVerdicts, DropDecorativePathsOnly) {
    const PathCase& c = GetParam();
    ImageProcessor processor{config::ImagePipelineConfig{}};
    const std::vector<ImageProcessingResult> results = processor.process({{.path = c.path}});
    ASSERT_EQ(results.size(), 1u);
    // Building the expected value with the same factories compares the whole result, reason and
    // output path included, and not just the drop decision.
    const ImageProcessingResult expected =
        c.dropped ? ImageProcessingResult::dropped(c.path) : ImageProcessingResult::compressed(c.path);
    EXPECT_EQ(results[0], expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DefaultVerdicts,
    testing::Values(PathCase{"/home/u/project/docs/diagram.png", false},
                    PathCase{"/home/u/project/assets/diagram.png", true},
                    PathCase{"C:\\proj\\static\\shot.png", true},
                    PathCase{"C:\\proj/static\\shot.png", false},  // one separator of each kind
                    PathCase{"/home/u/Project/Images/arch.png", true},
                    PathCase{"/srv/app/img2/arch.png", false},
                    PathCase{"public/x.png", false},  // the pattern needs a separator on both sides
                    PathCase{"/tmp/silicon-diagram.png", true}, PathCase{"/tmp/heron.png", true},
                    PathCase{"/tmp/badges/x.png", true}, PathCase{"https://cdn.example/LOGO.png", true},
                    PathCase{"/tmp/chart.SVG", true}, PathCase{"/tmp/chart.svg.png", false},
                    PathCase{"/tmp/fav.ico", true}, PathCase{".ico", true}, PathCase{"a.b", false},
                    PathCase{"", false}, PathCase{"/tmp/\xC3\x84SSETS/\xff.png", false}));

// The configured list replaces the default one instead of adding to it, which is why /assets/ is
// no longer decorative here.
TEST(ImageProcessor, UsesConfiguredDirectoriesAsWritten) {
    ImageProcessor processor{config::ImagePipelineConfig{.ignored_directories = {"Shots", "vendor"}}};
    EXPECT_TRUE(processor.is_decorative_path("/repo/vendor/x.png"));
    EXPECT_TRUE(processor.is_decorative_path("c:\\repo\\vendor\\x.png"));
    EXPECT_FALSE(processor.is_decorative_path("/repo/assets/x.png"));
    // The path is lower case, so an upper-case directory name never matches.
    EXPECT_FALSE(processor.is_decorative_path("/repo/shots/x.png"));
    // Goes through process as well, with the directory spelled exactly as configured. The path is
    // lowered before matching, so even this spelling is kept, and the result carries the path in
    // its original case.
    const std::vector<ImageProcessingResult> results = processor.process({{.path = "/repo/Shots/x.png"}});
    EXPECT_EQ(results, std::vector{ImageProcessingResult::compressed("/repo/Shots/x.png")});
}

TEST(ImageProcessor, KeepsEveryImageWhenDecorativeOnesAreNotDropped) {
    ImageProcessor processor{config::ImagePipelineConfig{.drop_decorative = false}};
    const std::vector<types::ImageInput> images{
        {.path = "/a/logo.svg"}, {.path = "/b/Chart.png"}, {.path = "/a/assets/x"}};
    const std::vector<ImageProcessingResult> results = processor.process(images);
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ(results[i], ImageProcessingResult::compressed(images[i].path));
    }
}

// Lower case is used for matching only: the reported path and the output path keep the capitals
// they came with.
TEST(ImageProcessor, VerdictsKeepTheInputOrderAndCase) {
    ImageProcessor processor{config::ImagePipelineConfig{}};
    const std::vector<ImageProcessingResult> results =
        processor.process({{.path = "/A/Icons/B.PNG"}, {.path = "/A/Docs/B.PNG", .media_type = "image/png"}});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].path, "/A/Icons/B.PNG");
    // The reason texts are spelled out here because the other tests build them with the factories
    // and would not notice a changed wording.
    EXPECT_EQ(results[0].reason, "Decorative image (logo/icon/favicon)");
    EXPECT_EQ(results[0].transmission, types::ImageTransmission::Dropped);
    // A dropped image has no output path, whereas a compressed one names its own input path.
    EXPECT_FALSE(results[0].output_path);
    EXPECT_EQ(results[1].reason, "Image passed relevance check, using compressed format");
    EXPECT_EQ(results[1].transmission, types::ImageTransmission::Compressed);
    EXPECT_EQ(results[1].output_path, "/A/Docs/B.PNG");
    EXPECT_FALSE(results[1].ocr_text || results[1].caption || results[0].ocr_text || results[0].caption);
}

}  // namespace
}  // namespace quellbox::pipeline
