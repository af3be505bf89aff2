#pragma once
// Http2Session: the server side of one HTTP/2 connection (prior knowledge, no upgrade), without I/O.
// Bytes received from the client go in through receive(); bytes to send come out of take_output();
// what happened in between is told by take_events(): a request is complete (or its body outgrew the
// limit), a stream closed, or a streamed answer's queued bytes were taken for framing.
//
// Answers go in per stream: whole (respond) or streamed (start_stream, push, finish, reset). A
// streamed answer's bytes wait in the stream's own queue until the client's flow-control window lets
// them out, so a slow reader holds back only its own stream; the caller pushes the next piece once
// the queue is drained.
//
// A client cannot hold a stream for ever: reset_stalled resets those whose request stopped arriving
// or whose answer waits on a window the client keeps shut.
//
// Hostile input ends the connection with a GOAWAY: malformed frames, a wrong preface, header fields
// or CONTINUATION runs beyond the limits, window overflows, and floods of PING, SETTINGS, refused
// streams or resets. A request whose header list exceeds the limit is answered 431, and the
// connection then closes once its other streams are done, as on HTTP/1.1.
//
// Not thread-safe: one session belongs to one connection, on its loop's thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/message.hpp"

namespace quellbox::http {

struct Http2Limits {
    std::uint32_t max_concurrent_streams = 100;
    std::size_t max_header_bytes = 64 * 1024;  // names and values of one request's fields together
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};

// Error codes of RST_STREAM and GOAWAY that the callers name.
enum class Http2Error : std::uint32_t {
    NoError = 0x0,
    ProtocolError = 0x1,
    InternalError = 0x2,
    RefusedStream = 0x7,
    Cancel = 0x8,
    EnhanceYourCalm = 0xb,
};

struct Http2Event {
    enum class Kind {
        Request,  // request holds a complete request (or one flagged body_too_large)
        Closed,   // the stream is gone: answered in full, reset by either side, or the connection ended
        Drained,  // a streamed answer's queue is empty again: the next piece may be pushed
    };
    Kind kind;
    std::int32_t stream;
    Request request;
};

class Http2Session {
  public:
    explicit Http2Session(Http2Limits limits);
    ~Http2Session();
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    // Feeds bytes from the client. After a fatal fault the session queues a GOAWAY (when the client
    // got as far as a preface) and reads no more.
    void receive(std::string_view bytes);
    // Appends the bytes to send now, up to about max_bytes (more stays queued for the next call).
    void take_output(std::string& out, std::size_t max_bytes = 256 * 1024);
    std::vector<Http2Event> take_events();

    // Whether the client may still send something the session wants to read.
    bool wants_read() const;
    // Whether the session has anything to send, now or later (streams still open count).
    bool wants_write() const;
    // The connection is finished: nothing left to read or send.
    bool done() const { return !wants_read() && !wants_write(); }

    // A whole answer; with head_only (a HEAD request), its head with the length but no body.
    // False when the stream is gone. The body is moved into the stream's queue rather than copied.
    bool respond(std::int32_t stream, Response&& response, bool head_only = false);
    // The head of a streamed answer; the body follows through push and finish (none with head_only).
    bool start_stream(std::int32_t stream, const Response& response, bool head_only = false);
    bool push(std::int32_t stream, std::string data);
    bool finish(std::int32_t stream);
    // Ends the stream abruptly (RST_STREAM with the code).
    void reset(std::int32_t stream, Http2Error code);
    // Whether all pushed bytes of the stream were taken for framing.
    bool drained(std::int32_t stream) const;

    // Ends the connection: GOAWAY with the code, then nothing more is read.
    void terminate(Http2Error code);

    using Clock = std::chrono::steady_clock;
    // Some request is still arriving (its stream opened, its end not yet received).
    bool uploading() const;
    // Resets (CANCEL) every stream whose request has been arriving for upload_limit, or whose answer
    // bytes have waited framing_limit to be framed (the client keeps its window shut), as of `now`.
    // Returns when the next of the others falls due (time_point::max() when none waits).
    Clock::time_point reset_stalled(Clock::time_point now, Clock::duration upload_limit,
                                    Clock::duration framing_limit);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quellbox::http
