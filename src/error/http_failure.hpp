#pragma once
// A failure of an outbound HTTP call, as the outbound client reports it: a top-level message, the
// messages of its causes (outermost first), what kind of failure it was, and a debugging rendering.

#include <string>
#include <vector>

namespace quellbox::error {

struct HttpFailure {
    std::string message;
    std::vector<std::string> causes;
    bool connect = false;  // failed while connecting (refused, unreachable, connect time-out, TLS)
    bool timeout = false;  // a time-out, whether while connecting or later
    bool body = false;     // failed while sending the request body or receiving the response body
    bool decode = false;   // the response body could not be decoded
    std::string url;

    // Kind, URL and nested causes, for the debug part of log lines.
    std::string diagnostic() const;
};

// The failure's message followed by the messages of all its causes, joined by " → ".
std::string error_chain(const HttpFailure& failure);

}  // namespace quellbox::error
