#pragma once
// The read-only endpoints, answered whatever the request's method and body. /v1/models, /health and
// /stats answer 200 with compact JSON whose object members are sorted by key at every level; /metrics
// answers the Prometheus text format and /dashboard the live page that polls /stats and /metrics.

#include <string>

#include "http_server/message.hpp"
#include "server/app_state.hpp"

namespace quellbox::server {

http::Response models_handler(const AppState& state);
http::Response health_handler();
http::Response stats_handler(const AppState& state);
http::Response metrics_handler(const AppState& state);
http::Response dashboard_handler();

// The /stats document; the counters are read in one consistent moment.
std::string stats_json(const AppState& state);

}  // namespace quellbox::server
