#include "types/base64.hpp"

#include <gtest/gtest.h>

namespace quellbox::types {
namespace {

TEST(Base64, KnownVectorsBothWays) {
    // RFC 4648, section 10.
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), std::string(plain)) << encoded;
    }
}

TEST(Base64, EveryByteValueSurvivesTheRoundTrip) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // 37 leaves 1 when divided by 3, so the lengths 0, 37, 74 pass through all three remainders
    // and thus every padding form.
    for (std::size_t length = 0; length <= bytes.size(); length += 37) {
        EXPECT_EQ(base64_decode(base64_encode(bytes.substr(0, length))), bytes.substr(0, length)) << length;
    }
}

TEST(Base64, WhiteSpaceBetweenCharactersIsSkipped) {
    EXPECT_EQ(base64_decode("Zm9v\r\nYmFy"), "foobar");
    EXPECT_EQ(base64_decode(" Zm8= "), "fo");
}

TEST(Base64, MalformedTextIsRefused) {
    for (std::string_view text :
         {"Zm9", "Zm9vY", "Zg=", "Z===", "Zg==Zg==", "Zm9v!mFy", "Zm=v", "Zg=a", "Zm9vYmFy="}) {
        EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace quellbox::types
