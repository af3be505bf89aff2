#pragma once
// The client of a multi-loop runtime: one client per loop, chosen by the loop a call is made on, so
// that a request and its upstream transfer stay on one thread.

#include <memory>
#include <vector>

#include "http_client/client.hpp"

namespace quellbox::http {

// clients[i] serves loops[i].
std::shared_ptr<OutboundClient> make_loop_local_client(const std::vector<runtime::Executor>& loops,
                                                       std::vector<std::shared_ptr<OutboundClient>> clients);

}  // namespace quellbox::http
