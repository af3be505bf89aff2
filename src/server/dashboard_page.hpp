#pragma once
// The dashboard page: one self-contained HTML document (inline script and style, no other assets),
// compiled into the binary from dashboard.html beside this header.

#include <string_view>

namespace quellbox::server {

std::string_view dashboard_page();

}  // namespace quellbox::server
