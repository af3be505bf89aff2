#include "http/headers.hpp"

#include <algorithm>
#include <cstring>

#include "types/ascii_case.hpp"

namespace quellbox::http {
namespace {

// Room for the fields of a typical request or answer, so that adding them rarely grows the buffer.
constexpr std::size_t kTypicalText = 320;

}  // namespace

Headers::Headers(std::initializer_list<Header> fields) {
    for (const Header& field : fields) add(field.name, field.value);
}

// With "host" and "a.b" this appends 8 + 4 + 3 = 15 bytes, so the next record starts at offset 15.
// The arguments must not be views into these same headers, as growth can move the buffer.
void Headers::add(std::string_view name, std::string_view value) {
    const Sizes sizes{static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(value.size())};
    const std::size_t field_size = sizeof sizes + name.size() + value.size();
    if (text_.empty()) text_.reserve(std::max(kTypicalText, field_size));
    text_.append(reinterpret_cast<const char*>(&sizes), sizeof sizes);
    text_ += name;
    text_ += value;
}

std::size_t Headers::size() const {
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text_.size(); offset = next(offset)) ++count;
    return count;
}

Headers::Sizes Headers::sizes_at(std::size_t offset) const {
    Sizes sizes;
    // Records follow each other without padding, so the sizes may be unaligned; hence a copy, not
    // a cast.
    std::memcpy(&sizes, text_.data() + offset, sizeof sizes);
    return sizes;
}

Header Headers::at(std::size_t offset) const {
    const Sizes sizes = sizes_at(offset);
    const std::string_view text(text_);
    const std::size_t name_at = offset + sizeof sizes;
    return {text.substr(name_at, sizes.name), text.substr(name_at + sizes.name, sizes.value)};
}

std::size_t Headers::next(std::size_t offset) const {
    const Sizes sizes = sizes_at(offset);
    return offset + sizeof sizes + sizes.name + sizes.value;
}

// The index must be below size(): the walk does not check for the end.
Header Headers::Fields::operator[](std::size_t index) const {
    auto field = begin();
    for (std::size_t i = 0; i < index; ++i) ++field;
    return *field;
}

// Text of blanks alone gives an empty view.
std::string_view trim_ows(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const Header field : fields()) {
        if (types::iequals(field.name, name)) return field.value;
    }
    return std::nullopt;
}

}  // namespace quellbox::http
