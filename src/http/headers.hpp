#pragma once
// Headers: an ordered list of HTTP header fields. Names are compared without regard to ASCII case;
// repeated names are kept in order, and find returns the first.
//
// All fields live in one text buffer, each as its two sizes followed by its name and value, so a
// request's fields cost one allocation however many there are. Views handed out (by find and fields)
// are valid until the next add.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quellbox::http {

struct Header {
    std::string_view name;
    std::string_view value;
};

class Headers {
  public:
    // The fields in order, as views into the headers.
    class Fields {
      public:
        class Iterator {
          public:
            Iterator(const Headers& headers, std::size_t offset) : headers_(&headers), offset_(offset) {}
            Header operator*() const { return headers_->at(offset_); }
            Iterator& operator++() {
                offset_ = headers_->next(offset_);
                return *this;
            }
            bool operator==(const Iterator& other) const { return offset_ == other.offset_; }

          private:
            const Headers* headers_;
            std::size_t offset_;  // of the field's sizes in the buffer
        };

        explicit Fields(const Headers& headers) : headers_(headers) {}
        Iterator begin() const { return {headers_, 0}; }
        Iterator end() const { return {headers_, headers_.text_.size()}; }
        // Walks the fields before it: for the few fields of a message, and for tests.
        Header operator[](std::size_t index) const;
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
    bool empty() const { return text_.empty(); }
    // Walks the fields: a moved-from buffer leaves no count behind to go stale.
    std::size_t size() const;

  private:
    struct Sizes {
        std::uint32_t name, value;
    };

    Sizes sizes_at(std::size_t offset) const;
    Header at(std::size_t offset) const;
    std::size_t next(std::size_t offset) const;

    std::string text_;
};

// The text without the spaces and tabs around it (HTTP's optional white space).
std::string_view trim_ows(std::string_view text);

}  // namespace quellbox::http
