#pragma once
// Headers: an ordered list of HTTP header fields. Names are compared without regard to ASCII case;
// repeated names are kept in order, and find returns the first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellbox::http {

struct Header {
    std::string name;
    std::string value;
};

class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<Header> fields) : fields_(fields) {}

    void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
    // The value of the first field with this name, if any.
    std::optional<std::string_view> find(std::string_view name) const;

    const std::vector<Header>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    std::size_t size() const { return fields_.size(); }

private:
    std::vector<Header> fields_;
};

bool iequals(std::string_view a, std::string_view b);

}  // namespace quellbox::http
