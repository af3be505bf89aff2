#include "image/image_digest.hpp"

#include <glib.h>

namespace quellbox::image {

std::string sha256_hex(std::string_view bytes) {
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                                bytes.size());
    std::string hex(digest);
    g_free(digest);
    return hex;
}

}  // namespace quellbox::image
