/*
 * Keeps entries in a list ordered by use, with a map from digest to list position. Both change
 * together with the byte total, under one mutex.
 */
#include "image/processed_image_cache.hpp"

namespace quellbox::image {
namespace {

std::size_t cost_of(const std::string& digest, const ProcessedImage& image) {
    std::size_t cost = digest.size() + sizeof(ProcessedImage);
    cost += image.shrunk ? image.shrunk->bytes.size() : image.shrunk.error().size();
    if (image.reading) cost += image.reading->text.size();
    return cost;
}

}  // namespace

std::shared_ptr<const ProcessedImage> ProcessedImageCache::find(const std::string& digest) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(digest);
    if (found == index_.end()) return nullptr;
    // Splicing relinks the node without copying it, so the iterator in the index stays valid.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->image;
}

void ProcessedImageCache::store(const std::string& digest, std::shared_ptr<const ProcessedImage> image) {
    const std::size_t cost = cost_of(digest, *image);
    std::lock_guard lock(mutex_);
    // The old entry leaves first, so its bytes are not counted twice; it is gone even when the new
    // one proves too large to keep.
    if (const auto found = index_.find(digest); found != index_.end()) erase(found->second);
    if (cost > capacity_bytes_) return;
    while (size_bytes_ + cost > capacity_bytes_) erase(std::prev(order_.end()));
    order_.push_front(Entry{digest, std::move(image), cost});
    index_.emplace(digest, order_.begin());
    size_bytes_ += cost;
}

std::size_t ProcessedImageCache::size_bytes() const {
    std::lock_guard lock(mutex_);
    return size_bytes_;
}

// The caller holds the mutex. The index goes first, since the digest used as its key lives in the
// list node.
void ProcessedImageCache::erase(Order::iterator entry) {
    size_bytes_ -= entry->cost;
    index_.erase(entry->digest);
    order_.erase(entry);
}

}  // namespace quellbox::image
