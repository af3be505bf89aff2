#include "llm/body_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>

#include "http/media_type.hpp"

namespace quellbox::llm {
namespace {

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// The charset a byte-order mark announces, and the mark's length.
std::optional<std::pair<const char*, std::size_t>> byte_order_mark(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::pair{"UTF-8", std::size_t{3}};
    if (bytes.starts_with("\xFF\xFE")) return std::pair{"UTF-16LE", std::size_t{2}};
    if (bytes.starts_with("\xFE\xFF")) return std::pair{"UTF-16BE", std::size_t{2}};
    return std::nullopt;
}

Converter open_converter(const std::string& name) {
    if (name.empty()) return nullptr;  // ICU would take the empty name for the platform's default
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status)) return nullptr;
    return converter;
}

}  // namespace

std::string body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    Converter converter;
    if (auto mark = byte_order_mark(bytes)) {
        converter = open_converter(mark->first);
        bytes.remove_prefix(mark->second);
    } else if (auto charset =
                   content_type ? http::media_type_parameter(*content_type, "charset") : std::nullopt) {
        converter = open_converter(std::string(*charset));
    }
    if (!converter) converter = open_converter("UTF-8");

    // ICU's default callbacks substitute what does not decode, so a failure here can only be an
    // exhausted resource; the body is then shown as nothing rather than as raw bytes.
    if (bytes.size() > INT32_MAX) bytes = bytes.substr(0, INT32_MAX);  // ICU counts in 32 bits
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(),
                                     status);
    if (U_FAILURE(status)) return {};
    std::string text;
    decoded.toUTF8String(text);
    return text;
}

}  // namespace quellbox::llm
