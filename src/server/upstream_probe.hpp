#pragma once
// probe_upstream: after a streamed upstream call failed to connect, checks in the background whether a
// plain TCP connection to the upstream host can be opened at all, and logs the outcome. Returns at once.

#include <string>

#include "runtime/task.hpp"

namespace quellbox::server {

void probe_upstream(runtime::Executor executor, std::string target);

// The host part of an upstream URL: leading "https://" and "http://" removed, cut before the first "/",
// without a "user:password@" part.
std::string upstream_host(std::string_view url);

}  // namespace quellbox::server
