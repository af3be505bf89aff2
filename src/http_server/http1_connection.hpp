#pragma once
// Serving one accepted connection: its first bytes are read to detect the protocol (see
// protocol_detection.hpp); HTTP/2 is handed to serve_http2, HTTP/1.x is served here. A client that
// sends nothing within the header timeout is closed.
//
// HTTP/1.x: requests are read one after the other (keep-alive and pipelining), each handed to the
// handler, each answer written before the next request is read. Streamed answers are pulled from
// their source one piece at a time, each piece only after the previous one was written. The
// connection's coroutine must run on a loop served by one thread; everything it touches belongs to it
// alone.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http_server/connection_context.hpp"

namespace quellbox::http {

// Serves the connection until the client closes it, a request cannot be read, a timeout passes or an
// answer cannot be written. Network failures end the connection quietly; they are not errors of the
// caller. The coroutine must be spawned with `stop`'s cancellation slot bound to its completion
// handler, and `stop` must outlive it: emitting it is how a client that left mid-stream cancels what
// the connection waits for.
runtime::Task<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                     std::shared_ptr<const ConnectionContext> context,
                                     boost::asio::cancellation_signal& stop);

}  // namespace quellbox::http
