/*
 * Hashes the bytes in a single OpenSSL call and spells the digest out, two digits per byte.
 */
#include "image/image_digest.hpp"

#include <openssl/evp.h>

namespace quellbox::image {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        // High four bits first: 0x3A becomes "3a".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace quellbox::image
