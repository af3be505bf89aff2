// The chat-completion JSON readers on any bytes, as request and as response body. A request that
// reads is written and read again: what the writer produces must read back as the same record, with
// the same members kept as received, and from there on the written form is a fixed point. The one
// change the first round trip may make: a float beyond the 32-bit range reads as infinity, is written
// as null and so reads back as absent.
#include "types/chat_json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    static_cast<void>(quellbox::types::read_response(body));

    auto request = quellbox::types::read_request(body);
    if (!request) return 0;
    const std::string written = quellbox::types::write_request(*request);
    auto again = quellbox::types::read_request(written);
    if (!again) std::abort();
    for (std::optional<float>* number : {&request->temperature, &request->top_p}) {
        if (*number && !std::isfinite(**number)) number->reset();
    }
    if (*again != *request) std::abort();
    const std::string rewritten = quellbox::types::write_request(*again);
    auto third = quellbox::types::read_request(rewritten);
    if (!third || *third != *again || quellbox::types::write_request(*third) != rewritten) std::abort();
    return 0;
}
