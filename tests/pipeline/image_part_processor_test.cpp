// The image stage on a real event loop, with images made at test time: what each image part becomes,
// what is counted, and that bad input leaves its part as it came with one WARN line.
#include "pipeline/image_part_processor.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "image/data_url.hpp"
#include "image/image_digest.hpp"
#include "image/processed_image_cache.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "support/loop_thread.hpp"
#include "support/mock_server.hpp"
#include "support/test_images.hpp"

namespace quellbox::pipeline {
namespace {

using types::ContentPart;
using types::ImageUrlPart;
using types::TextPart;

// Long enough to count as a paragraph worth reading. The tests that expect the image to stay use
// the same text, so what differs between them is the settings and the intent.
constexpr std::string_view kParagraph =
    "To reproduce the failure, start the proxy with the default configuration, send a request with two "
    "images and a long user message, then compare the body that reaches the upstream with the original.";

// Labels the bytes as PNG whatever they are, so callers must pass PNG data when the label is meant
// to be true.
std::string png_url(const std::string& bytes) { return image::encode_data_url("image/png", bytes); }

types::ChatMessage user_with(std::vector<ContentPart> parts) {
    return types::ChatMessage{.role = types::MessageRole::user, .content = {std::move(parts)}};
}

// Leaving out detail gives a part without the field, which is not the same as one with an empty
// string.
ContentPart image_part(std::string url, std::optional<std::string> detail = std::nullopt) {
    return ImageUrlPart{types::ImageUrl{std::move(url), std::move(detail)}};
}

// Works only for content held as parts; std::get throws std::bad_variant_access for plain string
// content. The reference lives as long as the message does.
const types::MessageContent::Parts& parts_of(const types::ChatMessage& message) {
    return std::get<types::MessageContent::Parts>(message.content.value);
}

class ImageStage : public ::testing::Test {
  protected:
    // The destructor body runs before any member is destroyed, so the loop is stopped while the
    // settings, cache and log capture still exist.
    ~ImageStage() override { loop_.stop(); }

    types::ImageSavings run(std::vector<types::ChatMessage>& messages,
                            types::Intent intent = types::Intent::DEBUG) {
        ImagePartProcessor processor(config_, cache_);
        return loop_.run(processor.process(messages, intent));
    }

    // One message holding one image part; what the part became.
    std::vector<ContentPart> run_one(const std::string& url, types::Intent intent = types::Intent::DEBUG) {
        std::vector<types::ChatMessage> messages{user_with({image_part(url)})};
        savings_ = run(messages, intent);
        // Returns a copy, because the message it comes from is local to this call. The savings go
        // to savings_, which the next call overwrites.
        return parts_of(messages.front());
    }

    // Reads everything captured since the test began, not just since the last run, so a count is
    // exact only in a test that runs the stage once.
    std::vector<testing::LogLine> warnings() const {
        std::vector<testing::LogLine> found;
        for (const testing::LogLine& line : log_.lines()) {
            if (line.level == spdlog::level::warn) found.push_back(line);
        }
        return found;
    }

    config::ImagePipelineConfig config_;
    // Null unless a test fills it in, so most tests run without a cache.
    std::shared_ptr<image::ProcessedImageCache> cache_;
    // Written by run_one only. A test that calls run directly has to use the returned value.
    types::ImageSavings savings_;
    testing::LogCapture log_{log::kPipeline};
    testing::LoopThread loop_;
};

// The picture sits between two texts to show that the order of parts survives. Its width of 3000
// goes down to 1024, and the height follows: 2000 * 1024 / 3000 = 682.7, rounded to 683.
TEST_F(ImageStage, ScreenshotIsScaledAndTheRestOfThePartKept) {
    const std::string photo = testing::photo_png(3000, 2000);
    std::vector<types::ChatMessage> messages{
        user_with({TextPart{"what is wrong here?"}, image_part(png_url(photo), "high"), TextPart{"thanks"}})};
    const types::ImageSavings savings = run(messages);

    const auto& parts = parts_of(messages.front());
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(std::get<TextPart>(parts[0]).text, "what is wrong here?");
    EXPECT_EQ(std::get<TextPart>(parts[2]).text, "thanks");
    const auto& image = std::get<ImageUrlPart>(parts[1]).image_url;
    EXPECT_EQ(image.detail, "high");
    // The input was a PNG, so the prefix shows that the photo was encoded anew as JPEG. Only 40
    // characters are printed on failure, since the whole URL is very long.
    ASSERT_TRUE(image.url.starts_with("data:image/jpeg;base64,")) << image.url.substr(0, 40);
    auto decoded = image::decode_data_url(image.url);
    ASSERT_TRUE(decoded);
    const testing::ImageFacts facts = testing::inspect(decoded->bytes);
    EXPECT_EQ(facts.width, 1024);
    EXPECT_EQ(facts.height, 683);

    EXPECT_EQ(savings.images, 1u);
    // The byte counts are lengths of the data URLs, base64 and prefix included, not of the decoded
    // images.
    EXPECT_EQ(savings.bytes_before, png_url(photo).size());
    EXPECT_EQ(savings.bytes_after, image.url.size());
    // Both figures fit 85 plus 170 for each tile of 512 pixels: 85 + 6 * 170 = 1105 before, and 85
    // + 4 * 170 = 765 after.
    EXPECT_EQ(savings.tokens_before, 1105u);  // 2048x1365 -> 1152x768: 3x2 tiles
    EXPECT_EQ(savings.tokens_after, 765u);    // 1024x683: 2x2 tiles
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ImageStage, ParagraphIsReadAndReplacedByItsText) {
    // Time is not what this test is about: a loaded machine may read slowly.
    config_.ocr_budget_ms = 120'000;
    const std::vector<ContentPart> parts = run_one(png_url(testing::text_png(kParagraph, 900)));
    ASSERT_EQ(parts.size(), 1u);
    // get_if gives a null pointer when the part is still an image, so the test fails at the next
    // line instead of throwing.
    const auto* text = std::get_if<TextPart>(&parts.front());
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->text.starts_with("[Text read from an image]\n")) << text->text;
    // Looks for one phrase rather than the whole paragraph, because text recognition may misread a
    // character or break the lines elsewhere.
    EXPECT_NE(text->text.find("reproduce the failure"), std::string::npos) << text->text;
    EXPECT_LT(savings_.tokens_after, savings_.tokens_before);
}

// Each case turns off reading in one way only and leaves the other two conditions in favour of it.
// A failure therefore names the condition that was ignored.
TEST_F(ImageStage, ParagraphKeepsItsImageWhenTextIsNotToBeRead) {
    struct Case {
        std::string name;
        types::Intent intent;
        std::string engine;
        std::uint64_t budget_ms;
    };
    const Case cases[] = {
        {"a question about the image", types::Intent::VISION, "tesseract", 1500},
        {"engine none", types::Intent::DEBUG, "none", 1500},
        {"no time budget", types::Intent::DEBUG, "tesseract", 0},
    };
    // Drawn once and shared, so all cases judge identical bytes.
    const std::string url = png_url(testing::text_png(kParagraph, 900));
    for (const Case& c : cases) {
        // Both settings are assigned on every round, so nothing carries over from the case before.
        config_.ocr_engine = c.engine;
        config_.ocr_budget_ms = c.budget_ms;
        const std::vector<ContentPart> parts = run_one(url, c.intent);
        ASSERT_EQ(parts.size(), 1u) << c.name;
        EXPECT_TRUE(std::holds_alternative<ImageUrlPart>(parts.front())) << c.name;
    }
}

// The same 32x32 icon is tried with the option on and off. The text beside it shows that dropping
// an image removes that part alone and leaves the rest of the message.
TEST_F(ImageStage, SmallIconIsDroppedUnlessDecorativeImagesAreKept) {
    const std::string url = png_url(testing::photo_png(32, 32));
    std::vector<types::ChatMessage> messages{user_with({TextPart{"see"}, image_part(url)})};
    run(messages);
    ASSERT_EQ(parts_of(messages.front()).size(), 1u);
    EXPECT_TRUE(std::holds_alternative<TextPart>(parts_of(messages.front()).front()));

    config_.drop_decorative = false;
    EXPECT_TRUE(std::holds_alternative<ImageUrlPart>(run_one(url).front()));
    // 65 pixels on one side is no icon.
    config_.drop_decorative = true;
    // One side of 65 pixels is enough to keep the image, even though the other is only 20.
    EXPECT_EQ(run_one(png_url(testing::photo_png(65, 20))).size(), 1u);
}

TEST_F(ImageStage, RemoteImagesAreJudgedByTheirPathAndNeverFetched) {
    testing::MockServer images(
        [](const testing::RecordedRequest&) { return testing::MockReply::full(200, "x"); });
    const std::string kept = images.url("/docs/architecture.png");
    std::vector<types::ChatMessage> messages{user_with(
        {image_part(images.url("/static/team.png")), image_part(kept), image_part(images.url("/logo.png"))})};
    run(messages);
    const auto& parts = parts_of(messages.front());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(std::get<ImageUrlPart>(parts.front()).image_url.url, kept);
    EXPECT_EQ(images.connections_accepted(), 0u);
}

TEST_F(ImageStage, CachedResultIsUsedForTheSameBytes) {
    cache_ = std::make_shared<image::ProcessedImageCache>(1 << 20);
    const std::string photo = testing::photo_png(1200, 900);
    // A stand-in result under the photo's digest proves the lookup, not a second processing, answered.
    const std::string stand_in = testing::flat_png(40, 30);
    cache_->store(image::sha256_hex(photo),
                  std::make_shared<const image::ProcessedImage>(
                      image::ProcessedImage{image::ShrunkImage{.format = image::ImageFormat::Png,
                                                               .bytes = stand_in,
                                                               .changed = true,
                                                               .original_width = 1200,
                                                               .original_height = 900,
                                                               .width = 40,
                                                               .height = 30},
                                            image::TextReading{.text = "", .words = 0}}));
    const std::vector<ContentPart> parts = run_one(png_url(photo));
    EXPECT_EQ(std::get<ImageUrlPart>(parts.front()).image_url.url, png_url(stand_in));

    // And a fresh image is stored under its own digest.
    const std::string other = testing::photo_png(1100, 800);
    run_one(png_url(other));
    const auto stored = cache_->find(image::sha256_hex(other));
    ASSERT_NE(stored, nullptr);
    ASSERT_TRUE(stored->shrunk);
    EXPECT_EQ(stored->shrunk->width, 1024);
}

struct BadInputCase {
    std::string name;
    std::function<std::string()> url;  // called by the test: images are not made at registration
    std::string warning;               // part of the one WARN line
};

// Adds parameters to the plain fixture through WithParamInterface, so these cases share its
// helpers with the TEST_F tests, which take none.
class ImageStageBadInput : public ImageStage, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(ImageStageBadInput, GoesOnUnchangedWithOneWarning) {
    const BadInputCase& c = GetParam();
    // Built once and kept, so the output is compared with the very string that was sent.
    const std::string url = c.url();
    const std::vector<ContentPart> parts = run_one(url);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(std::get<ImageUrlPart>(parts.front()).image_url.url, url);
    const auto warned = warnings();
    // Exactly one line is allowed: a failure reported twice fails here just like a silent one. The
    // check is fatal because front() on an empty vector is undefined.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned.front().text.find(c.warning), std::string::npos) << warned.front().text;
    EXPECT_EQ(savings_.bytes_after, savings_.bytes_before);
}

// Keeps the first two thirds, rounded down: 10 bytes become 6. The image then starts like a JPEG
// but ends early.
std::string truncated(std::string bytes) {
    bytes.resize(bytes.size() * 2 / 3);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ImageStageBadInput,
    ::testing::Values(
        BadInputCase{"DecompressionBomb", [] { return png_url(testing::png_declaring(100'000, 100'000)); },
                     "100000x100000 pixels"},
        BadInputCase{"TruncatedBase64",
                     [] { return std::string("data:image/png;base64,iVBORw0KGgoAAAANSUhEU"); },
                     "invalid base64"},
        BadInputCase{"InvalidBase64", [] { return std::string("data:image/png;base64,iVBORw0K$$$$"); },
                     "invalid base64"},
        BadInputCase{"CorruptJpeg",
                     [] {
                         return image::encode_data_url("image/jpeg",
                                                       truncated(testing::photo_jpeg_with_gps(900, 700)));
                     },
                     "cannot decode"},
        BadInputCase{"AnimatedGif",
                     [] { return image::encode_data_url("image/gif", testing::animated_gif(10'000)); },
                     "animated image of"},
        BadInputCase{"Svg",
                     [] {
                         return image::encode_data_url("image/svg+xml",
                                                       "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
                     },
                     "image/svg+xml is not a type"},
        BadInputCase{"NotAnImage", [] { return image::encode_data_url("image/png", "plain text"); },
                     "not a type"}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

// At 2000x1500 the photo would otherwise be scaled down, so an identical URL shows that the
// extension list stopped it.
TEST_F(ImageStage, TypeOutsideTheAllowedExtensionsGoesOnUnchanged) {
    config_.allowed_extensions = {".jpg"};
    const std::string url = png_url(testing::photo_png(2000, 1500));
    EXPECT_EQ(std::get<ImageUrlPart>(run_one(url).front()).image_url.url, url);
}

}  // namespace
}  // namespace quellbox::pipeline
