#pragma once
// ProcessedImageCache: what was made of an image, kept by the SHA-256 of its bytes, so that a
// conversation that sends the same screenshot on every turn has it processed once. Bounded by the
// bytes it holds; the entry used least recently goes first. Safe to use from any thread.

#include <cstddef>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "image/image_codec.hpp"
#include "image/text_reader.hpp"

namespace quellbox::image {

struct ProcessedImage {
    std::expected<ShrunkImage, std::string> shrunk;  // or why the image goes on unchanged
    std::optional<TextReading> reading;              // once recognised to the end
};

class ProcessedImageCache {
  public:
    explicit ProcessedImageCache(std::size_t capacity_bytes) : capacity_bytes_(capacity_bytes) {}

    std::shared_ptr<const ProcessedImage> find(const std::string& digest);
    // Adds or replaces the entry; entries used least recently leave until the rest fits. An entry
    // larger than the whole capacity is not kept.
    void store(const std::string& digest, std::shared_ptr<const ProcessedImage> image);

    std::size_t size_bytes() const;

  private:
    struct Entry {
        std::string digest;
        std::shared_ptr<const ProcessedImage> image;
        std::size_t cost = 0;
    };
    using Order = std::list<Entry>;

    void erase(Order::iterator entry);

    const std::size_t capacity_bytes_;
    mutable std::mutex mutex_;
    Order order_;  // most recently used first
    std::unordered_map<std::string, Order::iterator> index_;
    std::size_t size_bytes_ = 0;
};

}  // namespace quellbox::image
