#include "image/processed_image_cache.hpp"

#include <gtest/gtest.h>

namespace quellbox::image {
namespace {

std::shared_ptr<const ProcessedImage> image_of(std::size_t bytes) {
    return std::make_shared<const ProcessedImage>(
        ProcessedImage{ShrunkImage{.bytes = std::string(bytes, 'x')}, {}});
}

TEST(ProcessedImageCache, KeepsWithinItsBytesDroppingTheLeastRecentlyUsed) {
    const std::size_t entry = 1000;
    // The empty image adds 0 bytes, so this is sizeof(ProcessedImage) plus the one-byte key. Three
    // such entries fill the limit, and the fourth store has to evict one.
    const std::size_t overhead = image_of(0)->shrunk->bytes.size() + sizeof(ProcessedImage) + 1;  // key "a"
    ProcessedImageCache cache(3 * (entry + overhead));
    cache.store("a", image_of(entry));
    cache.store("b", image_of(entry));
    cache.store("c", image_of(entry));
    ASSERT_NE(cache.find("a"), nullptr);  // "a" is now the most recent, "b" the least
    cache.store("d", image_of(entry));
    EXPECT_EQ(cache.find("b"), nullptr);
    EXPECT_NE(cache.find("a"), nullptr);
    EXPECT_NE(cache.find("c"), nullptr);
    EXPECT_NE(cache.find("d"), nullptr);
    EXPECT_LE(cache.size_bytes(), 3 * (entry + overhead));
}

TEST(ProcessedImageCache, ReplacingAnEntryFreesTheOldOne) {
    ProcessedImageCache cache(1 << 20);
    cache.store("a", image_of(5000));
    const std::size_t one = cache.size_bytes();
    cache.store("a", image_of(5000));
    EXPECT_EQ(cache.size_bytes(), one);
}

TEST(ProcessedImageCache, AnEntryLargerThanTheWholeCacheIsNotKept) {
    ProcessedImageCache cache(4096);
    cache.store("small", image_of(100));
    // 10,000 bytes exceed the 4096 limit; the entry is turned away without evicting "small".
    cache.store("huge", image_of(10'000));
    EXPECT_EQ(cache.find("huge"), nullptr);
    EXPECT_NE(cache.find("small"), nullptr);
}

}  // namespace
}  // namespace quellbox::image
