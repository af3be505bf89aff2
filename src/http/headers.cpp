#include "http/headers.hpp"

#include <algorithm>

namespace quellbox::http {
namespace {

// Room for the fields of a typical request or answer, so that adding them rarely grows the buffers.
constexpr std::size_t kTypicalText = 256;
constexpr std::size_t kTypicalFields = 8;

}  // namespace

Headers::Headers(std::initializer_list<Header> fields) {
    for (const Header& field : fields) add(field.name, field.value);
}

void Headers::add(std::string_view name, std::string_view value) {
    if (entries_.empty()) {
        text_.reserve(std::max(kTypicalText, name.size() + value.size()));
        entries_.reserve(kTypicalFields);
    }
    const auto at = static_cast<std::uint32_t>(text_.size());
    text_ += name;
    text_ += value;
    entries_.push_back({at, static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(at + name.size()),
                        static_cast<std::uint32_t>(value.size())});
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const Header field : fields()) {
        if (iequals(field.name, name)) return field.value;
    }
    return std::nullopt;
}

}  // namespace quellbox::http
