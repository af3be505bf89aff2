#include "image/image_codec.hpp"

#include <fmt/format.h>
#include <vips/vips.h>

#include <memory>
#include <mutex>

namespace quellbox::image {
namespace {

// Drops one reference. An image made from another holds its own reference to its source, so the
// source may be released once the next step is built.
struct ImageUnref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, ImageUnref>;

void start_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        vips_init("quellbox");
        // The operation cache would keep decoded images (and the request bytes they point into) alive.
        vips_cache_set_max(0);
        // Its warnings would go to standard error, between our log lines; failures come back as values.
        g_log_set_handler(
            "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    });
}

// The library's message for the failure just seen, cleared so the next failure starts afresh.
std::string vips_failure(std::string_view what) {
    char* buffer = vips_error_buffer_copy();
    std::string text(buffer ? buffer : "");
    g_free(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Only the first line is kept. A text of nothing but line ends is empty by now and leaves
    // `what` alone.
    if (const std::size_t newline = text.find('\n'); newline != std::string::npos) text.resize(newline);
    return text.empty() ? std::string(what) : fmt::format("{}: {}", what, text);
}

struct Encoded {
    std::string bytes;
    ImageFormat format;
};

std::expected<Encoded, std::string> take_buffer(int status, void* buffer, std::size_t size,
                                                ImageFormat format) {
    if (status != 0) return std::unexpected(vips_failure("cannot encode the image"));
    Encoded encoded{std::string(static_cast<const char*>(buffer), size), format};
    g_free(buffer);
    return encoded;
}

std::expected<Encoded, std::string> encode_jpeg(VipsImage* image, const ShrinkSettings& settings) {
    void* buffer = nullptr;
    std::size_t size = 0;
    // Options are name and value pairs in C varargs, closed by nullptr. The compiler checks
    // neither names nor types, so each value must have the type its option expects.
    const int status = vips_jpegsave_buffer(image, &buffer, &size, "Q", settings.jpeg_quality, "strip",
                                            settings.strip_metadata, "optimize_coding", TRUE, nullptr);
    return take_buffer(status, buffer, size, ImageFormat::Jpeg);
}

// In the image's own format; BMP, which the library cannot write, as PNG.
std::expected<Encoded, std::string> encode_own(VipsImage* image, ImageFormat format,
                                               const ShrinkSettings& settings) {
    void* buffer = nullptr;
    std::size_t size = 0;
    int status = 0;
    switch (format) {
        case ImageFormat::Jpeg:
            return encode_jpeg(image, settings);
        case ImageFormat::Gif:
            status = vips_gifsave_buffer(image, &buffer, &size, "strip", settings.strip_metadata, nullptr);
            return take_buffer(status, buffer, size, ImageFormat::Gif);
        case ImageFormat::Webp:
            status = vips_webpsave_buffer(image, &buffer, &size, "Q", settings.jpeg_quality, "strip",
                                          settings.strip_metadata, nullptr);
            return take_buffer(status, buffer, size, ImageFormat::Webp);
        default:
            status = vips_pngsave_buffer(image, &buffer, &size, "strip", settings.strip_metadata, nullptr);
            return take_buffer(status, buffer, size, ImageFormat::Png);
    }
}

bool has_metadata(VipsImage* image) {
    for (const char* field : {"exif-data", "xmp-data", "iptc-data", "icc-profile-data"}) {
        if (vips_image_get_typeof(image, field) != 0) return true;
    }
    // PNG text chunks ("png-comment-<n>-<key>") and GIF comments.
    char** fields = vips_image_get_fields(image);
    // The loop does not return early, as the list must still be freed.
    bool found = false;
    for (char** field = fields; *field; ++field) {
        const std::string_view name(*field);
        if (name.starts_with("png-comment-") || name == "gif-comment") found = true;
    }
    g_strfreev(fields);
    return found;
}

int orientation(VipsImage* image) {
    int value = 1;
    if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) != 0)
        vips_image_get_int(image, VIPS_META_ORIENTATION, &value);
    return value;
}

// An alpha band that is opaque everywhere hides nothing, so such an image may still become a JPEG.
// Takes 8-bit pixels.
std::expected<bool, std::string> has_visible_transparency(VipsImage* image) {
    if (!vips_image_hasalpha(image)) return false;
    VipsImage* alpha = nullptr;
    if (vips_extract_band(image, &alpha, image->Bands - 1, nullptr) != 0) {
        return std::unexpected(vips_failure("cannot read transparency"));
    }
    Image owned(alpha);
    double minimum = 0;
    if (vips_min(alpha, &minimum, nullptr) != 0)
        return std::unexpected(vips_failure("cannot read transparency"));
    return minimum < 255.0;  // the pixels are 8-bit by now
}

// 16-bit images become 8-bit: the encoders and the provider see no difference worth the bytes.
std::expected<Image, std::string> to_eight_bit(Image image) {
    if (image->BandFmt == VIPS_FORMAT_UCHAR) return image;
    const bool grey = image->Type == VIPS_INTERPRETATION_GREY16 || image->Type == VIPS_INTERPRETATION_B_W;
    VipsImage* out = nullptr;
    if (vips_colourspace(image.get(), &out, grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB,
                         nullptr) != 0 ||
        out->BandFmt != VIPS_FORMAT_UCHAR) {
        VipsImage* cast = nullptr;
        VipsImage* source = out ? out : image.get();
        const int status = vips_cast_uchar(source, &cast, "shift", TRUE, nullptr);
        if (out) g_object_unref(out);
        if (status != 0) return std::unexpected(vips_failure("cannot convert to 8 bits"));
        out = cast;
    }
    return Image(out);
}

// Width and height are as stored, before any orientation is applied.
struct Header {
    Image image;
    int width = 0;
    int height = 0;
};

// Reads the header only; pixels are decoded when something asks for them.
std::expected<Header, std::string> read_header(std::string_view bytes, std::uint64_t max_pixels) {
    start_vips();
    // The library does not copy the buffer, so `bytes` must outlive the image and the pipelines
    // built on it.
    VipsImage* image =
        vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    if (!image) return std::unexpected(vips_failure("cannot decode the image"));
    Header header{Image(image), image->Xsize, image->Ysize};
    if (const int pages = vips_image_get_n_pages(image); pages > 1) {
        return std::unexpected(fmt::format("animated image of {} frames", pages));
    }
    // Multiplied in 64 bits, as 50000x50000 would overflow a 32-bit int. A count equal to the
    // limit passes.
    const auto pixels = static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
    if (pixels > max_pixels) {
        return std::unexpected(fmt::format("{}x{} pixels is over the limit of {} pixels", header.width,
                                           header.height, max_pixels));
    }
    return header;
}

}  // namespace

std::expected<ShrunkImage, std::string> shrink_image(std::string_view bytes, ImageFormat format,
                                                     const ShrinkSettings& settings) {
    auto header = read_header(bytes, settings.max_pixels);
    if (!header) return std::unexpected(std::move(header.error()));
    ShrunkImage result{.format = format,
                       .original_width = header->width,
                       .original_height = header->height,
                       .width = header->width,
                       .height = header->height};

    const auto largest = static_cast<std::uint32_t>(std::max(header->width, header->height));
    const bool scale = largest > settings.max_dimension;
    const bool rework =
        scale || orientation(header->image.get()) != 1 || header->image->BandFmt != VIPS_FORMAT_UCHAR ||
        header->image->Type == VIPS_INTERPRETATION_CMYK ||
        (settings.strip_metadata && has_metadata(header->image.get())) || format == ImageFormat::Bmp;
    header->image.reset();

    // Shrink-on-load where the format allows it, orientation applied, colour brought to sRGB. A truncated
    // or corrupt image fails here (through the loader's options: the thumbnail's own fail_on does not
    // reach a buffer loader) instead of going on with grey where its data ended.
    VipsImage* thumbnail = nullptr;
    const int side = static_cast<int>(std::min<std::uint32_t>(settings.max_dimension, 100'000));
    if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumbnail, side, "height", side,
                              "size", VIPS_SIZE_DOWN, "option_string", "fail_on=error", nullptr) != 0) {
        return std::unexpected(vips_failure("cannot decode the image"));
    }
    auto eight_bit = to_eight_bit(Image(thumbnail));
    if (!eight_bit) return std::unexpected(std::move(eight_bit.error()));
    // Decoded once into memory; each encoding below reads these pixels instead of decoding again.
    Image pixels(vips_image_copy_memory(eight_bit->get()));
    if (!pixels) return std::unexpected(vips_failure("cannot decode the image"));
    result.width = pixels->Xsize;
    result.height = pixels->Ysize;

    Encoded best{std::string(bytes), format};
    if (rework) {
        auto own = encode_own(pixels.get(), format, settings);
        if (!own) return std::unexpected(std::move(own.error()));
        best = std::move(*own);
    }
    if (format != ImageFormat::Jpeg || !rework) {
        auto transparent = has_visible_transparency(pixels.get());
        if (!transparent) return std::unexpected(std::move(transparent.error()));
        if (!*transparent) {
            Image opaque;
            VipsImage* source = pixels.get();
            if (vips_image_hasalpha(source)) {
                VipsImage* flat = nullptr;
                if (vips_flatten(source, &flat, nullptr) != 0)
                    return std::unexpected(vips_failure("cannot flatten"));
                opaque.reset(flat);
                source = flat;
            }
            auto jpeg = encode_jpeg(source, settings);
            if (!jpeg) return std::unexpected(std::move(jpeg.error()));
            if (jpeg->bytes.size() < best.bytes.size()) best = std::move(*jpeg);
        }
    }
    result.changed = best.bytes != bytes;
    result.format = best.format;
    result.bytes = std::move(best.bytes);
    return result;
}

std::expected<GreyPixels, std::string> grey_pixels(std::string_view encoded, std::uint64_t max_pixels) {
    auto header = read_header(encoded, max_pixels);
    if (!header) return std::unexpected(std::move(header.error()));
    Image image = std::move(header->image);
    if (vips_image_hasalpha(image.get())) {
        VipsImage* flat = nullptr;
        double white[] = {255.0};
        VipsArrayDouble* background = vips_array_double_new(white, 1);
        const int status = vips_flatten(image.get(), &flat, "background", background, nullptr);
        vips_area_unref(VIPS_AREA(background));
        if (status != 0) return std::unexpected(vips_failure("cannot flatten"));
        image.reset(flat);
    }
    VipsImage* grey = nullptr;
    if (vips_colourspace(image.get(), &grey, VIPS_INTERPRETATION_B_W, nullptr) != 0) {
        return std::unexpected(vips_failure("cannot convert to grey"));
    }
    image.reset(grey);
    VipsImage* band = nullptr;
    if (vips_extract_band(image.get(), &band, 0, nullptr) != 0)
        return std::unexpected(vips_failure("cannot convert to grey"));
    image.reset(band);
    auto eight_bit = to_eight_bit(std::move(image));
    if (!eight_bit) return std::unexpected(std::move(eight_bit.error()));

    std::size_t size = 0;
    void* memory = vips_image_write_to_memory(eight_bit->get(), &size);
    if (!memory) return std::unexpected(vips_failure("cannot decode the image"));
    GreyPixels pixels{std::vector<std::uint8_t>(static_cast<std::uint8_t*>(memory),
                                                static_cast<std::uint8_t*>(memory) + size),
                      (*eight_bit)->Xsize, (*eight_bit)->Ysize};
    g_free(memory);
    return pixels;
}

}  // namespace quellbox::image
