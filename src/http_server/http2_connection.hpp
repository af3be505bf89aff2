#pragma once
// Serving HTTP/2 with prior knowledge on one accepted connection: an Http2Session driven by the
// connection's loop. One coroutine reads and feeds the session, one writes what it produces, and
// each request runs as its own task beside them, so a connection carries many streams at once.
//
// A streamed answer's next piece is pulled from its source only once the previous one was taken
// for framing, which waits for the client's flow-control window of that stream: a slow reader
// pauses its own stream's source and no other. A stream reset by the client drops its source, as a
// client that went away does on HTTP/1.1. A source that fails resets its stream (INTERNAL_ERROR).
// A stream whose request has not arrived whole within the body timeout, or whose answer bytes wait
// for the client's window longer than the write timeout, is reset (CANCEL) and its source dropped,
// so no client holds a stream, its memory and its upstream call for ever. A handler that throws is
// answered 500 on its stream; the other streams go on.
//
// The connection ends when the client closes it, on a fault of the client (GOAWAY first), when it
// has been idle (no stream, nothing received) for the header timeout, or when a write stalls for
// the write timeout.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "http_server/connection_context.hpp"

namespace quellbox::http {

// `received` holds the bytes already read from the connection, the client preface among them.
runtime::Task<void> serve_http2(boost::asio::ip::tcp::socket socket,
                                std::shared_ptr<const ConnectionContext> context, std::string received);

}  // namespace quellbox::http
