#include "cache/cache_key.hpp"

#include <openssl/evp.h>

#include <memory>

namespace quellbox::cache {
namespace {

// Fetched once: naming the digest on every use makes the library look it up again, under a lock, which
// cost more than hashing a request.
const EVP_MD* sha256_digest() {
    static const EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return digest;
}

struct DigestContext {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};

    DigestContext() { EVP_DigestInit_ex2(context.get(), sha256_digest(), nullptr); }
    void add(const void* data, std::size_t size) { EVP_DigestUpdate(context.get(), data, size); }
    // Each part preceded by its length, so that no two different triples hash the same bytes.
    void add_part(std::string_view part) {
        const std::uint64_t size = part.size();
        add(&size, sizeof size);
        add(part.data(), part.size());
    }
    CacheKey finish() {
        CacheKey key{};
        unsigned int size = 0;
        EVP_DigestFinal_ex(context.get(), key.data(), &size);
        return key;
    }
};

}  // namespace

CacheKey sha256(std::string_view text) {
    DigestContext digest;
    digest.add(text.data(), text.size());
    return digest.finish();
}

CacheKey cache_key(std::string_view url, std::string_view body,
                   std::optional<std::string_view> authorization) {
    DigestContext digest;
    digest.add_part(url);
    digest.add_part(body);
    // Absent and empty authorization differ.
    const std::uint8_t present = authorization.has_value();
    digest.add(&present, 1);
    if (authorization) {
        const CacheKey secret = sha256(*authorization);
        digest.add(secret.data(), secret.size());
    }
    return digest.finish();
}

}  // namespace quellbox::cache
