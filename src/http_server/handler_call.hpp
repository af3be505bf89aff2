#pragma once
// Calling the handler for one request on behalf of a connection. A handler that throws is a fault of
// the proxy, not of the client: the client gets a 500 with the internal-error body, the failure is
// logged here, once, and the caller learns of it so it can close what the fault may have left
// half-done.

#include "http_server/message.hpp"
#include "runtime/task.hpp"

namespace quellbox::http {

struct HandlerOutcome {
    Response response;
    bool failed = false;  // the handler threw; response is the internal-error answer
};

runtime::Task<HandlerOutcome> call_handler(const Handler& handler, Request request);

}  // namespace quellbox::http
