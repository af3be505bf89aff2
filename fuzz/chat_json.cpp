// The chat-completion JSON readers on any bytes, as request and as response body. A request that
// reads is written and read again: what the writer produces must read back, and writing it once more
// must give the same text (the written form is a fixed point).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/chat_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    static_cast<void>(quellbox::types::read_response(body));

    auto request = quellbox::types::read_request(body);
    if (!request) return 0;
    const std::string written = quellbox::types::write_request(*request);
    auto again = quellbox::types::read_request(written);
    if (!again) std::abort();
    if (quellbox::types::write_request(*again) != written) std::abort();
    return 0;
}
