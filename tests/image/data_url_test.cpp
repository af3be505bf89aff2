#include "image/data_url.hpp"

#include <gtest/gtest.h>

namespace quellbox::image {
namespace {

TEST(DataUrl, DecodesTheMediaTypeAndTheBytes) {
    const std::string bytes("\x89PNG\r\n\x1A\n\0\xFF", 10);
    auto decoded = decode_data_url(encode_data_url("image/png", bytes));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->media_type, "image/png");
    EXPECT_EQ(decoded->bytes, bytes);

    auto parameters = decode_data_url("DATA:image/jpeg;name=a.jpg;BASE64,Zm9v");
    ASSERT_TRUE(parameters) << parameters.error();
    EXPECT_EQ(parameters->media_type, "image/jpeg");
    EXPECT_EQ(parameters->bytes, "foo");
}

TEST(DataUrl, RefusesWhatItCannotDecode) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://example.com/a.png", "not a data: URL"},
        {"data:image/png;base64", "data: URL without a comma"},
        {"data:image/svg+xml,%3Csvg%3E", "data: URL not base64-encoded"},
        {"data:image/png;base64,iVBORw0KGgoAAA", "invalid base64 in data: URL"},  // truncated
        {"data:image/png;base64,iVBO*w0K", "invalid base64 in data: URL"},
    };
    for (const auto& [url, reason] : cases) {
        auto decoded = decode_data_url(url);
        ASSERT_FALSE(decoded) << url;
        EXPECT_EQ(decoded.error(), reason) << url;
    }
}

TEST(DataUrl, SchemeIsRecognisedWithoutRegardToCase) {
    EXPECT_TRUE(is_data_url("data:,x"));
    EXPECT_TRUE(is_data_url("Data:image/png;base64,"));
    EXPECT_FALSE(is_data_url("http://data:80/"));
    EXPECT_FALSE(is_data_url("dat"));
}

}  // namespace
}  // namespace quellbox::image
