#pragma once
// Telling the protocol of an accepted connection from its first bytes: HTTP/2 with prior knowledge
// starts with the client preface, anything else is taken for HTTP/1.x. An HTTP/1.x request differs
// from the preface in its first byte, so one read mostly tells.

#include <optional>
#include <string_view>

namespace quellbox::http {

enum class WireProtocol { Http1, Http2 };

// The protocol the bytes received so far announce; std::nullopt while they are a strict beginning of
// the preface and more must be read.
std::optional<WireProtocol> detect_protocol(std::string_view received);

}  // namespace quellbox::http
