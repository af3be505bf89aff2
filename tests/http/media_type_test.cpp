#include "http/media_type.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quellbox::http {
namespace {

struct MediaTypeCase {
    const char* name;
    std::string_view content_type;
    std::string_view essence;
    std::optional<std::string_view> charset;
};

class MediaTypeTest : public ::testing::TestWithParam<MediaTypeCase> {};

TEST_P(MediaTypeTest, SplitsEssenceAndCharset) {
    const MediaTypeCase& c = GetParam();
    EXPECT_EQ(media_type_essence(c.content_type), c.essence);
    EXPECT_EQ(media_type_parameter(c.content_type, "charset"), c.charset);
}

INSTANTIATE_TEST_SUITE_P(
    ContentTypes, MediaTypeTest,
    ::testing::Values(
        MediaTypeCase{"Bare", "application/json", "application/json", std::nullopt},
        MediaTypeCase{"Spaced", " text/plain ;charset = utf-8 ", "text/plain", "utf-8"},
        MediaTypeCase{"Quoted", "text/plain; charset=\"ISO-8859-1\"", "text/plain", "ISO-8859-1"},
        MediaTypeCase{"NameInAnyCase", "text/html; CharSet=latin1", "text/html", "latin1"},
        MediaTypeCase{"FirstOfTwo", "text/plain; a=1; charset=x; charset=y", "text/plain", "x"},
        MediaTypeCase{"ParameterWithoutValue", "text/plain; charset", "text/plain", std::nullopt},
        MediaTypeCase{"Empty", "", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quellbox::http
