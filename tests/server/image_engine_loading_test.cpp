// The image engine's libraries are mapped into the proxy only once an image needs them: a proxy that
// relays text keeps their memory free.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "server/model_replies.hpp"
#include "server/proxy_fixture.hpp"

namespace quellbox::testing {
namespace {

bool maps_image_libraries(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libvips") != std::string::npos || line.find("libtesseract") != std::string::npos)
            return true;
    }
    return false;
}

class ImageEngineLoadingTest : public BinaryProxyFixture {};

TEST_F(ImageEngineLoadingTest, ImageLibrariesAreMappedOnlyOnceAnImageArrives) {
    local_replies([](const RecordedRequest&) { return classified("DEBUG", 0.9); });
    upstream_replies([](const RecordedRequest&) { return MockReply::full(200, "{}"); });
    // The picture is one pixel, which the image stage would otherwise drop before decoding it.
    start({.extra_yaml = "image-pipeline:\n  drop-decorative: false\n"});

    ClientResponse text = post_chat(R"({"model":"m","messages":[{"role":"user","content":"why?"}]})");
    ASSERT_EQ(text.status, 200u) << text.body;
    EXPECT_FALSE(maps_image_libraries(proxy_->pid()));

    const std::string pixel =
        "data:image/"
        "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
        "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    ClientResponse with_image =
        post_chat(R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"why?"},)"
                  R"({"type":"image_url","image_url":{"url":")" +
                  pixel + R"("}}]}]})");
    ASSERT_EQ(with_image.status, 200u) << with_image.body;
    EXPECT_TRUE(maps_image_libraries(proxy_->pid())) << proxy_->output();
}

}  // namespace
}  // namespace quellbox::testing
