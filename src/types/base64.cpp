#include "types/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace quellbox::types {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');  // the block coder writes a closing NUL
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string packed;
    packed.reserve(text.size());
    std::copy_if(text.begin(), text.end(), std::back_inserter(packed), [](char c) { return !is_space(c); });
    // Counted without white space, so wrapped text is judged by its other characters alone.
    if (packed.size() % 4 != 0) return std::nullopt;
    // The block decoder takes '=' anywhere and counts padding as zero bytes: only a last quartet of
    // "xx==" or "xxx=" may carry it.
    const std::size_t first_pad = packed.find('=');
    std::size_t padding = 0;
    if (first_pad != std::string::npos) {
        padding = packed.size() - first_pad;
        if (padding > 2 || packed.find_first_not_of('=', first_pad) != std::string::npos) return std::nullopt;
    }
    std::string out(packed.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(packed.data()),
                                        static_cast<int>(packed.size()));
    if (decoded < 0) return std::nullopt;
    // The decoder returns three bytes for each quartet whatever the padding: "TQ==" comes back as
    // 3, and taking off 2 leaves the one byte "M".
    out.resize(static_cast<std::size_t>(decoded) - padding);
    return out;
}

}  // namespace quellbox::types
