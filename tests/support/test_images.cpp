#include "support/test_images.hpp"

#include <vips/vips.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quellbox::testing {
namespace {

// Drops one reference. A later image in a pipeline holds its own references to its inputs, so
// intermediate handles may go away before the pixels are computed.
struct Unref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

void start() {
    // A static local is initialised once, even when several threads arrive together. The cache
    // size of 0 keeps libvips from retaining finished operations between calls.
    static const bool started = [] {
        vips_init("quellbox-tests");
        vips_cache_set_max(0);
        return true;
    }();
    (void)started;
}

// Test images are made from known-good operations; a failure is a broken test set-up.
Image check(int status, VipsImage*& image) {  // by reference: read after the call that set it
    if (status != 0 || !image) {
        std::string message = vips_error_buffer();
        vips_error_clear();
        throw std::runtime_error("making a test image failed: " + message);
    }
    // Takes over the reference that the call produced, so `out` can be reused for the next step.
    return Image(image);
}

// Takes ownership of the encoder's buffer: the bytes are copied, zeros included, and the buffer
// goes back to GLib, which allocated it.
std::string take(int status, void* buffer, std::size_t size) {
    if (status != 0) {
        std::string message = vips_error_buffer();
        vips_error_clear();
        throw std::runtime_error("encoding a test image failed: " + message);
    }
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

std::string save_png(VipsImage* image) {
    void* buffer = nullptr;
    std::size_t size = 0;
    const int status = vips_pngsave_buffer(image, &buffer, &size, nullptr);
    return take(status, buffer, size);
}

std::string save_jpeg(VipsImage* image) {
    void* buffer = nullptr;
    std::size_t size = 0;
    // Optional arguments are name and value pairs ended by a null pointer; without the terminator
    // libvips would read past the list.
    const int status = vips_jpegsave_buffer(image, &buffer, &size, "Q", 95, nullptr);
    return take(status, buffer, size);
}

Image photo(int width, int height) {
    start();
    VipsImage* out = nullptr;
    // Each pixel holds its own coordinates, x in band 0 and y in band 1, which makes the two
    // gradients below a matter of scaling.
    Image xy = check(vips_xyz(&out, width, height, nullptr), out);
    Image x = check(vips_extract_band(xy.get(), &out, 0, nullptr), out);
    Image y = check(vips_extract_band(xy.get(), &out, 1, nullptr), out);
    // Stretches the coordinate over the 8-bit range: with a width of 100 the last column, x = 99,
    // becomes 252.45 and is cast to 252.
    Image red = check(vips_linear1(x.get(), &out, 255.0 / width, 0.0, nullptr), out);
    Image green = check(vips_linear1(y.get(), &out, 255.0 / height, 0.0, nullptr), out);
    Image blue = check(vips_gaussnoise(&out, width, height, "mean", 128.0, "sigma", 12.0, nullptr), out);
    std::array<VipsImage*, 3> bands{red.get(), green.get(), blue.get()};
    Image joined = check(vips_bandjoin(bands.data(), &out, 3, nullptr), out);
    // The joined bands are floating point; the cast brings them to 8 bits and clips noise values
    // that fall outside 0 to 255.
    Image rgb = check(vips_cast_uchar(joined.get(), &out, nullptr), out);
    return check(vips_copy(rgb.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), out);
}

void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}
void entry(std::string& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
           std::uint32_t value) {
    put16(out, tag);
    put16(out, type);
    put32(out, count);
    put32(out, value);
}

// An EXIF block (little-endian TIFF) with the orientation and a GPS IFD holding a latitude.
std::string exif_with_gps(int orientation) {
    std::string tiff = "II";
    put16(tiff, 42);
    put32(tiff, 8);
    put16(tiff, 2);                                                      // IFD0 at 8, two entries
    entry(tiff, 0x0112, 3, 1, static_cast<std::uint32_t>(orientation));  // Orientation, SHORT
    entry(tiff, 0x8825, 4, 1, 38);                                       // GPS IFD pointer, LONG
    put32(tiff, 0);
    put16(tiff, 2);                  // GPS IFD at 38, two entries
    entry(tiff, 0x0001, 2, 2, 'N');  // GPSLatitudeRef "N"
    entry(tiff, 0x0002, 5, 3, 68);   // GPSLatitude, 3 RATIONALs at 68
    put32(tiff, 0);
    for (std::uint32_t part : {52u, 31u, 7u}) {
        put32(tiff, part);
        put32(tiff, 1);
    }
    return std::string("Exif\0\0", 6) + tiff;
}

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

void put32_big(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The length counts the data alone, while the checksum covers type and data. An empty chunk such
// as IEND thus has length 0 but still a checksum over its type.
void png_chunk(std::string& out, std::string_view type, std::string_view data) {
    put32_big(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type) + std::string(data);
    out += body;
    put32_big(out, crc32(body));
}

}  // namespace

std::string photo_png(int width, int height) { return save_png(photo(width, height).get()); }

std::string photo_jpeg_with_gps(int width, int height, int orientation) {
    Image image = photo(width, height);
    const std::string exif = exif_with_gps(orientation);
    vips_image_set_blob_copy(image.get(), "exif-data", exif.data(), exif.size());
    // libvips writes the EXIF orientation from this field when it saves, so setting it only inside
    // the block would not be enough.
    vips_image_set_int(image.get(), VIPS_META_ORIENTATION, orientation);
    return save_jpeg(image.get());
}

std::string text_png(std::string_view text, int width, int dpi) {
    start();
    VipsImage* out = nullptr;
    const std::string owned(text);
    Image mask = check(
        vips_text(&out, owned.c_str(), "width", width, "dpi", dpi, "font", "DejaVu Sans 10", nullptr), out);
    Image inverted = check(vips_invert(mask.get(), &out, nullptr), out);
    Image framed = check(vips_embed(inverted.get(), &out, 24, 24, inverted->Xsize + 48, inverted->Ysize + 48,
                                    "extend", VIPS_EXTEND_WHITE, nullptr),
                         out);
    return save_png(framed.get());
}

std::string flat_png(int width, int height) {
    start();
    VipsImage* out = nullptr;
    Image black = check(vips_black(&out, width, height, "bands", 3, nullptr), out);
    Image canvas = check(vips_linear1(black.get(), &out, 1.0, 255.0, nullptr), out);
    Image white = check(vips_cast_uchar(canvas.get(), &out, nullptr), out);
    Image drawn =
        check(vips_copy(white.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), out);
    if (vips_image_inplace(drawn.get()) != 0) throw std::runtime_error("cannot draw on a test image");
    std::array<double, 3> ink{30, 60, 200};
    for (int x = 0; x < width; x += 24) vips_draw_rect(drawn.get(), ink.data(), 3, x, 0, 1, height, nullptr);
    std::array<double, 3> dark{20, 20, 20};
    for (int y = 0; y < height; y += 18) vips_draw_rect(drawn.get(), dark.data(), 3, 0, y, width, 2, nullptr);
    return save_png(drawn.get());
}

std::string sixteen_bit_png(int width, int height) {
    Image image = photo(width, height);
    VipsImage* out = nullptr;
    Image wide = check(vips_linear1(image.get(), &out, 257.0, 0.0, nullptr), out);
    Image cast = check(vips_cast_ushort(wide.get(), &out, nullptr), out);
    Image tagged =
        check(vips_copy(cast.get(), &out, "interpretation", VIPS_INTERPRETATION_RGB16, nullptr), out);
    return save_png(tagged.get());
}

std::string cmyk_jpeg(int width, int height) {
    Image image = photo(width, height);
    VipsImage* out = nullptr;
    Image first = check(vips_extract_band(image.get(), &out, 0, nullptr), out);
    // The red band serves again as the fourth channel. The samples are only relabelled as CMYK,
    // not converted, so the colours differ from photo's.
    std::array<VipsImage*, 2> bands{image.get(), first.get()};
    Image four = check(vips_bandjoin(bands.data(), &out, 2, nullptr), out);
    Image cmyk = check(vips_copy(four.get(), &out, "interpretation", VIPS_INTERPRETATION_CMYK, nullptr), out);
    return save_jpeg(cmyk.get());
}

std::string animated_gif(int frames) {
    // Written by hand: 1x1 frames, each with its own delay, after a two-colour global palette.
    std::string gif = "GIF89a";
    put16(gif, 1);
    put16(gif, 1);
    // Lengths are spelled out because these byte strings contain zeros, at which a plain literal
    // would end.
    gif += std::string("\x80\x00\x00", 3);
    gif += std::string("\x00\x00\x00\xFF\xFF\xFF", 6);
    for (int i = 0; i < frames; ++i) {
        gif += std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);
        gif += std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
        gif += std::string("\x02\x02\x44\x01\x00", 5);
    }
    gif += '\x3B';
    return gif;
}

std::string png_declaring(std::uint32_t width, std::uint32_t height) {
    std::string png("\x89PNG\r\n\x1A\n", 8);
    std::string header;
    put32_big(header, width);
    put32_big(header, height);
    // With the two sizes of 4 bytes each, these 5 make up the 13 bytes that IHDR requires.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    png_chunk(png, "IHDR", header);
    // A zlib stream with one stored block of four zero bytes: far short of the declared rows.
    png_chunk(png, "IDAT", std::string("\x78\x01\x01\x04\x00\xFB\xFF\x00\x00\x00\x00\x00\x04\x00\x01", 15));
    png_chunk(png, "IEND", "");
    return png;
}

ImageFacts inspect(std::string_view bytes) {
    start();
    ImageFacts facts;
    // libvips reads from the caller's bytes without copying them, so they must stay alive until
    // the image is released at the end of this function.
    VipsImage* loaded = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!loaded) {
        vips_error_clear();
        return facts;
    }
    Image image(loaded);
    // Decoding every pixel proves the bytes are a whole image, not only a header.
    double average = 0;
    if (vips_avg(image.get(), &average, nullptr) != 0) {
        vips_error_clear();
        return facts;
    }
    facts.readable = true;
    facts.width = image->Xsize;
    facts.height = image->Ysize;
    facts.bands = image->Bands;
    // Any format other than unsigned 16-bit is reported as 8.
    facts.bits = image->BandFmt == VIPS_FORMAT_USHORT ? 16 : 8;
    const char* loader = nullptr;
    // The string belongs to the image; the assignment copies it.
    if (vips_image_get_string(image.get(), "vips-loader", &loader) == 0) facts.loader = loader;
    facts.exif = vips_image_get_typeof(image.get(), "exif-data") != 0;
    char** fields = vips_image_get_fields(image.get());
    for (char** field = fields; *field; ++field) {
        // libvips exposes EXIF tags as fields whose names contain the tag name, so a substring
        // match is enough.
        if (std::string_view(*field).find("GPSLatitude") != std::string_view::npos) facts.gps = true;
    }
    g_strfreev(fields);
    return facts;
}

}  // namespace quellbox::testing
