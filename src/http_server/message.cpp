#include "http_server/message.hpp"

namespace quellbox::http {

std::string_view Request::path() const {
    std::string_view view(target);
    return view.substr(0, view.find('?'));
}

}  // namespace quellbox::http
