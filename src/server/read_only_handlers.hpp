#pragma once
// The three read-only endpoints: /v1/models, /health and /stats. Each answers 200 with compact JSON
// whose object members are sorted by key at every level, whatever the request's method and body.

#include <string>

#include "http/message.hpp"
#include "server/app_state.hpp"

namespace quellbox::server {

http::Response models_handler(const AppState& state);
http::Response health_handler();
http::Response stats_handler(const AppState& state);

// The /stats document; the counters are read in one consistent moment.
std::string stats_json(const AppState& state);

}  // namespace quellbox::server
