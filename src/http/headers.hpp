#pragma once
// Headers: an ordered list of HTTP header fields. Names are compared without regard to ASCII case;
// repeated names are kept in order, and find returns the first.
//
// All names and values share one text buffer, so a request's fields cost two allocations however many
// there are. Views handed out (by find and fields) are valid until the next add.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellbox::http {

struct Header {
    std::string_view name;
    std::string_view value;
};

class Headers {
    struct Entry {
        std::uint32_t name_at, name_size, value_at, value_size;
    };

public:
    // The fields in order, as views into the headers.
    class Fields {
    public:
        class Iterator {
        public:
            Iterator(const Headers& headers, std::size_t index) : headers_(&headers), index_(index) {}
            Header operator*() const { return headers_->at(index_); }
            Iterator& operator++() {
                ++index_;
                return *this;
            }
            bool operator==(const Iterator& other) const { return index_ == other.index_; }

        private:
            const Headers* headers_;
            std::size_t index_;
        };

        explicit Fields(const Headers& headers) : headers_(headers) {}
        Iterator begin() const { return {headers_, 0}; }
        Iterator end() const { return {headers_, headers_.size()}; }
        Header operator[](std::size_t index) const { return headers_.at(index); }
        std::size_t size() const { return headers_.size(); }

    private:
        const Headers& headers_;
    };

    Headers() = default;
    Headers(std::initializer_list<Header> fields);

    void add(std::string_view name, std::string_view value);
    // The value of the first field with this name, if any.
    std::optional<std::string_view> find(std::string_view name) const;

    Fields fields() const { return Fields(*this); }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

private:
    Header at(std::size_t index) const {
        const Entry& entry = entries_[index];
        return {std::string_view(text_).substr(entry.name_at, entry.name_size),
                std::string_view(text_).substr(entry.value_at, entry.value_size)};
    }

    std::string text_;
    std::vector<Entry> entries_;
};

bool iequals(std::string_view a, std::string_view b);
// The text without the spaces and tabs around it (HTTP's optional white space).
std::string_view trim_ows(std::string_view text);

}  // namespace quellbox::http
