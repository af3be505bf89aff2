#pragma once
// Serving HTTP/1.x on one accepted connection: requests are read one after the other (keep-alive and
// pipelining), each handed to the handler, each answer written before the next request is read.
// Streamed answers are pulled from their source one piece at a time, each piece only after the
// previous one was written. The connection's coroutine must run on a loop served by one thread (or a
// strand); everything it touches belongs to it alone.

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string_view>

#include "http/server.hpp"

namespace quellbox::http {

// What all connections of one listener share. Kept alive by the connections, so that they may
// outlive the listener.
struct ConnectionContext {
    Handler handler;
    ServerOptions options;
};

// Serves the connection until the client closes it, a request cannot be read, a timeout passes or an
// answer cannot be written. Network failures end the connection quietly; they are not errors of the
// caller. `received` holds bytes already read from the connection.
Task<void> serve_http1(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionContext> context,
                       std::string_view received);

}  // namespace quellbox::http
