#pragma once
// Serving one accepted connection in the protocol its client speaks: HTTP/2 when its first bytes are
// the HTTP/2 client preface (prior knowledge), HTTP/1.1 otherwise. The bytes read to tell them apart
// are handed to the chosen protocol. A client that sends nothing within the header timeout is closed.

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "http/http1_connection.hpp"

namespace quellbox::http {

Task<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionContext> context);

}  // namespace quellbox::http
