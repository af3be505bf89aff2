#pragma once
// The /metrics document in the Prometheus text exposition format, version 0.0.4: every /stats counter
// as a quellbox_*_total counter (the per-model ones with a "model" label), the latency histograms, the
// compression savings, and the gauges of open streams, client connections and pooled upstream
// connections. The /stats counters are read in one consistent moment, as /stats reads them.

#include <string>
#include <string_view>

#include "server/app_state.hpp"

namespace quellbox::server {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

std::string metrics_text(const AppState& state);

// A label value as the format writes it between double quotes: backslash, double quote and line feed
// escaped, everything else (UTF-8 included) as it is.
std::string escape_label_value(std::string_view value);

}  // namespace quellbox::server
