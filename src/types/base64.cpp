#include "types/base64.hpp"

#include <array>
#include <cstdint>

namespace quellbox::types {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> kValues = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
    return values;
}();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned chunk = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(chunk >> 18) & 63];
        out += kAlphabet[(chunk >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned chunk = 0;
    int held = 0;     // sextets in chunk
    int padding = 0;  // '=' seen so far; only more '=' may follow one
    for (char c : text) {
        if (is_space(c)) continue;
        if (c == '=') {
            if (held < 2 || ++padding > 2) return std::nullopt;
            chunk <<= 6;
            ++held;
        } else {
            const std::uint8_t value = kValues[static_cast<unsigned char>(c)];
            if (value == kInvalid || padding > 0) return std::nullopt;
            chunk = (chunk << 6) | value;
            ++held;
        }
        if (held == 4) {
            out += static_cast<char>((chunk >> 16) & 0xFF);
            if (padding < 2) out += static_cast<char>((chunk >> 8) & 0xFF);
            if (padding < 1) out += static_cast<char>(chunk & 0xFF);
            chunk = 0;
            held = 0;
            if (padding > 0) padding = 3;  // the quartet that carried padding was the last one
        }
    }
    if (held != 0) return std::nullopt;
    return out;
}

}  // namespace quellbox::types
