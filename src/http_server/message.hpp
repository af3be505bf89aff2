#pragma once
// The request and response records that the protocol layer hands to handlers and takes back. They know
// nothing of the wire (HTTP/1.1 or HTTP/2): a handler sees the same Request and returns the same
// Response whichever protocol the client speaks.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "runtime/task.hpp"

namespace quellbox::http {

// The request body limit when none is configured: 2 MiB.
inline constexpr std::size_t kDefaultMaxBodyBytes = 2 * 1024 * 1024;

struct Request {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // path and query as sent, e.g. "/v1/models?x=1"
    Headers headers;
    std::string body;
    // The body was longer than the server's limit; body then holds nothing and the connection is
    // closed after the answer.
    bool body_too_large = false;

    // The target without its query.
    std::string_view path() const;
};

// One step of a streamed body: some bytes, the end, or a failure (the protocol layer then aborts the
// response: the client sees the body break off, without a proper end).
struct BodyPiece {
    enum class Kind { Data, End, Failed };
    Kind kind = Kind::End;
    std::string data;

    static BodyPiece bytes(std::string data) { return {Kind::Data, std::move(data)}; }
    static BodyPiece end() { return {Kind::End, {}}; }
    static BodyPiece failed() { return {Kind::Failed, {}}; }
};

// A streamed response body. The protocol layer pulls the next piece only after it has handed the
// previous one to the client's connection, so a slow client slows the source. Destroying the source
// before its end means the client went away.
class BodySource {
  public:
    virtual ~BodySource() = default;
    virtual runtime::Task<BodyPiece> next() = 0;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;                    // used when stream is empty
    std::unique_ptr<BodySource> stream;  // when set, the body is streamed from it

    static Response empty(unsigned status) { return Response{status, {}, {}, nullptr}; }
    // A whole body with its content-type.
    static Response with_body(unsigned status, std::string content_type, std::string body) {
        Response response{status, {}, std::move(body), nullptr};
        response.headers.add("content-type", std::move(content_type));
        return response;
    }
};

// Serves one request. Runs on the connection's loop.
using Handler = std::function<runtime::Task<Response>(Request)>;

}  // namespace quellbox::http
