/*
 * Computes the cosine of the angle between two vectors in one pass, summing in double to keep
 * rounding small over long embeddings.
 */
#include "cache/similarity.hpp"

#include <cmath>

namespace quellbox::cache {

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double dot = 0, norm_a = 0, norm_b = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        norm_a += double(a[i]) * a[i];
        norm_b += double(b[i]) * b[i];
    }
    // Dividing by a zero norm would give NaN.
    if (norm_a == 0 || norm_b == 0) return 0;
    return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

}  // namespace quellbox::cache
