// Runs the image pipeline's codec on image files, as the proxy does for a data: URL with the default
// settings (fit in 1024, JPEG quality 75, metadata stripped), and prints per file: the mean wall time
// over the runs, the bytes and pixel sizes before and after, and the provider's image tokens before and
// after. Used by bench/image_bench.sh.
//   image_shrink <runs> <file>...

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "image/image_codec.hpp"
#include "image/image_format.hpp"
#include "image/image_tokens.hpp"

int main(int argc, char** argv) {
    using namespace quellbox::image;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <runs> <file>...\n", argv[0]);
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    const ShrinkSettings settings;
    std::printf("%-28s %9s %10s %10s %11s %11s %7s %7s\n", "file", "ms", "bytes", "bytes_out", "size",
                "size_out", "tokens", "tok_out");
    for (int i = 2; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const ImageFormat format = sniff_format(bytes);
        std::expected<ShrunkImage, std::string> shrunk;
        const auto start = std::chrono::steady_clock::now();
        for (int run = 0; run < runs; ++run) shrunk = shrink_image(bytes, format, settings);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
            runs;
        if (!shrunk) {
            std::fprintf(stderr, "%s: %s\n", argv[i], shrunk.error().c_str());
            return 1;
        }
        const std::string name = std::string(argv[i]).substr(std::string(argv[i]).find_last_of('/') + 1);
        std::printf("%-28s %9.1f %10zu %10zu %5dx%-5d %5dx%-5d %7llu %7llu\n", name.c_str(), ms, bytes.size(),
                    shrunk->bytes.size(), shrunk->original_width, shrunk->original_height, shrunk->width,
                    shrunk->height,
                    static_cast<unsigned long long>(
                        provider_image_tokens(shrunk->original_width, shrunk->original_height)),
                    static_cast<unsigned long long>(provider_image_tokens(shrunk->width, shrunk->height)));
    }
    return 0;
}
