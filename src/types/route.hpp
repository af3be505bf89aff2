#pragma once
// Route: where the work of a chat request is done. The enumerators' order is their index. Plain values.

#include <string_view>

namespace quellbox::types {

enum class Route { LOCAL_ONLY, LOCAL_THEN_REMOTE, REMOTE_ONLY, CACHED };

// "local_only", "local_then_remote", "remote_only", "cached".
std::string_view to_string(Route route);

}  // namespace quellbox::types
