#pragma once
// The route table under the cross-origin policy. Every route accepts every method; OPTIONS requests are
// pre-flights answered by the policy itself and never reach a handler; other paths get 404 with an
// empty body. Every answer carries access-control-allow-origin "*" and the vary header. A request naming
// a host the HostFilter refuses (see host_filter.hpp) is answered 403 with a JSON error body, whatever
// its method and path.

#include <memory>

#include "http_server/message.hpp"
#include "server/app_state.hpp"

namespace quellbox::server {

http::Handler make_routes(std::shared_ptr<const AppState> state);

}  // namespace quellbox::server
