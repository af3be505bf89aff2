#pragma once
// Table-driven tests print each case by its `name`: bring PrintTo into the test's namespace with
// `using quellbox::testing::PrintTo;` so that GoogleTest finds it next to the case type.

#include <ostream>
#include <string_view>

namespace quellbox::testing {

template <class Case>
requires requires(const Case& c) { std::string_view(c.name); }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

}  // namespace quellbox::testing
