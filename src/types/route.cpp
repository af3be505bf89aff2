/*
 * Turns a Route into its text by using the enumerator's value as a table index, so both orders
 * must match.
 */
#include "types/route.hpp"

#include <array>
#include <cstddef>

namespace quellbox::types {

std::string_view to_string(Route route) {
    // The size is fixed at four, one name per enumerator; CACHED has value 3 and so reads the
    // last.
    static constexpr std::array<std::string_view, 4> kNames{"local_only", "local_then_remote", "remote_only",
                                                            "cached"};
    return kNames[static_cast<std::size_t>(route)];
}

}  // namespace quellbox::types
