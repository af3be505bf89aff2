#pragma once
// What all connections of one listener share. Kept alive by the connections, so that they may
// outlive the listener.

#include "http_server/message.hpp"
#include "http_server/server.hpp"

namespace quellbox::http {

struct ConnectionContext {
    Handler handler;
    ServerOptions options;
};

}  // namespace quellbox::http
