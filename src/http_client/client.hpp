#pragma once
// OutboundClient: the HTTP/1.1 client for every outgoing call (http and https, through a proxy when the
// environment names one). Each loop of the runtime has its own client and connection pool, and a call
// runs on the loop it is made on, in the calling coroutine: no thread per request, no blocking call on
// a loop. Connections are kept alive and reused; one client is safe to use from any coroutine.
//
// A call resolves once the answer's status and headers have arrived; the body is then read whole or
// chunk by chunk. Reading chunk by chunk is flow-controlled: the connection is read only when the
// reader asks for the next chunk, so a slow reader slows the upstream instead of growing memory.
// Destroying the ResponseStream before the body's end abandons the transfer and closes its connection.
//
// Every wait (post, next_chunk, read_all) supports per-operation cancellation (for example losing an
// `||` race against a timer): the wait then ends with a failure. A cancelled post abandons its
// transfer; after a cancelled next_chunk the stream can still be read. A ResponseStream is used by one
// coroutine at a time and must outlive its pending call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/http_failure.hpp"
#include "http/headers.hpp"
#include "http_client/name_resolver.hpp"
#include "runtime/task.hpp"

namespace quellbox::http {

struct ClientSettings {
    // From sending the request to the last byte of the response body (the connection included).
    std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
    // Resolving the name, connecting, the proxy's tunnel and the TLS handshake.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::seconds idle_connection_timeout{30};
    std::chrono::seconds tcp_keepalive_interval{15};
    // The longest body that read_all takes; past it the read fails and the connection is closed. A
    // body read chunk by chunk has no limit.
    std::size_t max_body_bytes = std::size_t{64} << 20;
    // How host names are looked up; empty: the system's resolver. Runs on a thread of its own.
    NameLookup name_lookup;

    // A time-out given in whole seconds, clamped to what the client can count (about a century).
    static std::chrono::milliseconds timeout_from_seconds(std::uint64_t seconds);
};

struct OutboundRequest {
    std::string url;  // http or https
    // Sent as given. Besides them the request carries only Host, Content-Length and "Accept: */*".
    Headers headers;
    std::string body;  // sent as a POST
};

class ResponseStream {
  public:
    virtual ~ResponseStream() = default;

    virtual unsigned status() const = 0;
    virtual const Headers& headers() const = 0;
    // The head's fields are no longer wanted: headers() is empty from now on, and a stream that stays
    // open for long does not hold them.
    virtual void forget_headers() = 0;

    // The next chunk of the body (never empty), std::nullopt at the end, or the failure.
    virtual runtime::Task<std::expected<std::optional<std::string>, error::HttpFailure>> next_chunk() = 0;
    // The rest of the body, whole, up to the client's max_body_bytes.
    virtual runtime::Task<std::expected<std::string, error::HttpFailure>> read_all() = 0;
};

class OutboundClient {
  public:
    // Fails with the client's message.
    static std::expected<std::shared_ptr<OutboundClient>, std::string> create(runtime::Executor executor,
                                                                              ClientSettings settings);
    // One client per loop of a runtime, each with its own connection pool: a call goes through the
    // client of the loop it is made on, so that a request and its transfer stay on one thread.
    static std::expected<std::shared_ptr<OutboundClient>, std::string> create(
        const std::vector<runtime::Executor>& loops, ClientSettings settings);
    virtual ~OutboundClient() = default;

    // Sends a POST; resolves when the answer's head has arrived, or with the failure.
    virtual runtime::Task<std::expected<std::unique_ptr<ResponseStream>, error::HttpFailure>> post(
        OutboundRequest request) = 0;

    // Body bytes taken from connections but not yet handed to a reader, over all transfers. Flow
    // control keeps this within a few read buffers per transfer, however slow the readers are.
    virtual std::size_t buffered_bytes() const = 0;
    // Connections kept open for reuse, over all loops.
    virtual std::size_t idle_connections() const = 0;
};

}  // namespace quellbox::http
