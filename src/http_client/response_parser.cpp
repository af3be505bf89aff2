#include "http_client/response_parser.hpp"

namespace quellbox::http {

ResponseParser::ResponseParser() {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
}

}  // namespace quellbox::http
