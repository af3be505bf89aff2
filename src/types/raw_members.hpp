#pragma once
// RawMembers: the members of a JSON object that its record does not list, each kept with its key and
// the exact bytes of its value as received, in the order received. A record that holds them writes them
// back after its listed members, so that what a client sends reaches the model server whole. Nothing
// in the proxy reads them. Plain copyable values.

#include <string>
#include <vector>

namespace quellbox::types {

struct RawMember {
    std::string key;    // decoded
    std::string value;  // well-formed JSON, the bytes as received

    bool operator==(const RawMember&) const = default;
};

using RawMembers = std::vector<RawMember>;

}  // namespace quellbox::types
