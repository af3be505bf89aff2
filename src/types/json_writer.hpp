#pragma once
// JsonWriter: appends compact JSON to a string. Strings are escaped as JSON requires (quote, backslash,
// control characters) and otherwise written as raw UTF-8; ill-formed UTF-8 is replaced by U+FFFD so the
// output is always valid JSON. Floats are written in their shortest form that reads back as the same
// value, in std::to_chars notation ("0.7", "1e-07", "3.4e+38"), with ".0" added to an integral value
// ("2.0"); non-finite floats are written as null. Writing never fails. One writer per thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace quellbox::types {

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    // Punctuation: '{', '}', '[', ']', ',' and ':'.
    void put(char c) { out_.push_back(c); }
    // A member's key and its ':'.
    void key(std::string_view name) {
        string(name);
        put(':');
    }
    void null() { out_ += "null"; }
    void boolean(bool value) { out_ += value ? "true" : "false"; }
    void number(std::uint64_t value);
    void number(std::int64_t value);
    void number(float value);
    void number(double value);
    void string(std::string_view text);
    // JSON text that is already well-formed (a value kept as it was read), appended as it stands.
    void raw(std::string_view json) { out_ += json; }

  private:
    template <class Float>
    void floating(Float value);

    std::string& out_;
};

}  // namespace quellbox::types
