#include "image/image_digest.hpp"

#include <gtest/gtest.h>

namespace quellbox::image {
namespace {

TEST(ImageDigest, IsTheSha256InLowerCaseHex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string_view("\0\xff", 2)), sha256_hex(std::string("\0\xff", 2)));
    EXPECT_NE(sha256_hex(std::string_view("\0\xff", 2)), sha256_hex(std::string_view("\0\xfe", 2)));
}

}  // namespace
}  // namespace quellbox::image
