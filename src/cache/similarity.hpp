#pragma once
// Cosine similarity of two embeddings, for the cache's look-up by meaning. Pure.

#include <span>

namespace quellbox::cache {

// In [-1, 1]; 0 when the lengths differ or either vector is all zeros.
double cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace quellbox::cache
