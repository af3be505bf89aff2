// The HTTP/2 session, driven as a connection drives it: the client preface, then the input as what the
// client sent, read in pieces; requests answered whole, streamed (the next piece pushed only on the
// Drained event, as the connection waits for it), broken off, reset or late; the bytes to send taken
// as the session offers them.
//
// The first input byte chooses the driving: bits 0-3 the read size (0: all at once, n: n*n bytes),
// bit 4 whether output is taken one bite at a time, bits 5-7 how the answers are dealt out.
//
// Besides what the sanitizers catch, a run aborts when
// - an answer that the server ends carries other bytes than the handler gave for it,
// - the server sends anything on a stream after ending or resetting it, or DATA before HEADERS,
// - the session reports a request twice, a request on a stream it closed, or a Drained event for a
//   stream that is not streaming,
// - a streamed answer waits for a Drained event that never comes (the connection would stall),
// - a session that reads no more still has something it cannot send (the connection would hang),
// - after terminate, the session does not run dry.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/http2_session.hpp"

namespace {

using namespace quellbox::http;

// Small limits, so that inputs of a few kilobytes reach them.
constexpr Http2Limits kLimits{.max_concurrent_streams = 8, .max_header_bytes = 1024, .max_body_bytes = 4096};
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The pieces of a streamed answer: one byte, a few, and more than a DATA frame holds; four such
// answers outgrow the connection's initial window.
constexpr std::array<std::size_t, 3> kPieces{1, 300, 20000};

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kPadded = 0x8;

enum class Answer { Whole, Streamed, EmptyStream, BrokenOff, Reset, Late };
constexpr int kAnswerKinds = 6;

[[noreturn]] void fail(const char* what, std::int32_t stream) {
    std::fprintf(stderr, "%s (stream %d)\n", what, stream);
    std::abort();
}

struct StreamState {
    // What the session reported and the handler did.
    bool requested = false;
    bool closed = false;
    bool streaming = false;       // a streamed answer whose pieces are still being pushed
    bool broken_off = false;      // the streamed answer ends with a reset after its first piece
    bool awaiting_drain = false;  // a piece was pushed; the next waits for the Drained event
    std::size_t pieces = 0;
    std::optional<std::string> expected;  // the body the answer must carry, once answered
    std::optional<Request> late;          // a request whose answer comes after the input
    // What the server sent.
    bool head_sent = false;
    bool ended = false;
    bool reset = false;
    std::string body;
};

class Driver {
public:
    explicit Driver(std::uint8_t mode)
        : session_(kLimits),
          output_bite_(mode & 0x10 ? 1 : 256 * 1024),
          answer_offset_(mode >> 5) {}

    void receive(std::string_view bytes) {
        session_.receive(bytes);
        pump();
    }
    bool wants_read() const { return session_.wants_read(); }

    // The input is over: the late answers go out, then the connection is ended as on an idle time-out.
    void finish() {
        for (auto& [id, state] : streams_) {
            if (state.late) answer_whole(id, state, *std::exchange(state.late, std::nullopt));
        }
        pump();
        check_quiet();
        session_.terminate(Http2Error::NoError);
        pump();
        if (!session_.done()) fail("session still busy after terminate", 0);
    }

private:
    // Events and output, until neither comes any more.
    void pump() {
        for (;;) {
            std::vector<Http2Event> events = session_.take_events();
            // A stream may close later in the same batch that brought its request: answers to it
            // are then refused, rightly.
            closing_.clear();
            for (const Http2Event& event : events) {
                if (event.kind == Http2Event::Kind::Closed) closing_.insert(event.stream);
            }
            for (Http2Event& event : events) handle(event);
            std::string out;
            session_.take_output(out, output_bite_);
            wire_.append(out);
            read_frames();
            if (events.empty() && out.empty()) return;
        }
    }

    void handle(Http2Event& event) {
        StreamState& state = streams_[event.stream];
        switch (event.kind) {
            case Http2Event::Kind::Request:
                if (event.stream <= 0 || event.stream % 2 == 0) fail("request on a server stream id", event.stream);
                if (state.requested) fail("request reported twice", event.stream);
                if (state.closed) fail("request on a closed stream", event.stream);
                state.requested = true;
                answer(event.stream, state, std::move(event.request));
                break;
            case Http2Event::Kind::Closed:
                if (state.closed) fail("stream closed twice", event.stream);
                state.closed = true;
                state.streaming = false;
                state.awaiting_drain = false;
                break;
            case Http2Event::Kind::Drained:
                if (!state.streaming) fail("drained event for a stream that is not streaming", event.stream);
                state.awaiting_drain = false;
                if (session_.drained(event.stream)) next_piece(event.stream, state);
                break;
        }
    }

    void answer(std::int32_t id, StreamState& state, Request request) {
        if (request.body_too_large) {
            answer_whole(id, state, std::move(request));
            return;
        }
        const bool head_only = request.method == "HEAD";
        const auto kind = static_cast<Answer>((id / 2 + answer_offset_) % kAnswerKinds);
        switch (kind) {
            case Answer::Whole:
                answer_whole(id, state, std::move(request));
                break;
            case Answer::Streamed:
            case Answer::EmptyStream:
            case Answer::BrokenOff: {
                const Response head = Response::empty(200);
                if (!session_.start_stream(id, head, head_only)) {
                    if (!gone(id, state)) fail("stream refused for a live request", id);
                    break;
                }
                state.expected = std::string();
                if (head_only) break;
                state.streaming = true;
                state.broken_off = kind == Answer::BrokenOff;
                state.pieces = kind == Answer::EmptyStream ? kPieces.size() : 0;
                next_piece(id, state);
                break;
            }
            case Answer::Reset:
                session_.reset(id, Http2Error::Cancel);
                break;
            case Answer::Late:
                state.late = std::move(request);
                break;
        }
    }

    void answer_whole(std::int32_t id, StreamState& state, Request request) {
        const bool head_only = request.method == "HEAD";
        std::string body = "stream " + std::to_string(id) + ": " + request.body;
        std::string expected = head_only ? std::string() : body;
        Response response = Response::with_body(request.body_too_large ? 413 : 200, "text/plain", std::move(body));
        // A late answer may find its stream reset by the client meanwhile.
        if (!session_.respond(id, std::move(response), head_only)) {
            if (!gone(id, state)) fail("answer refused for a live request", id);
            return;
        }
        state.expected = std::move(expected);
    }

    void next_piece(std::int32_t id, StreamState& state) {
        if (state.broken_off && state.pieces == 1) {
            state.streaming = false;
            session_.reset(id, Http2Error::InternalError);
            return;
        }
        if (state.pieces == kPieces.size()) {
            state.streaming = false;
            if (!session_.finish(id) && !gone(id, state)) fail("finish refused for a live stream", id);
            return;
        }
        std::string piece(kPieces[state.pieces++], static_cast<char>('a' + (id + state.pieces) % 26));
        *state.expected += piece;
        if (!session_.push(id, std::move(piece))) {
            if (!gone(id, state)) fail("push refused for a live stream", id);
            state.streaming = false;
            return;
        }
        state.awaiting_drain = true;
    }

    bool gone(std::int32_t id, const StreamState& state) const { return state.closed || closing_.contains(id); }

    // Nothing moves any more: no streamed answer may wait for a Drained event that the session owes
    // it, and a session that reads no more must have nothing left that it cannot send.
    void check_quiet() {
        for (const auto& [id, state] : streams_) {
            if (state.awaiting_drain && session_.drained(id)) fail("drained without a Drained event", id);
        }
        if (!session_.wants_read() && session_.wants_write()) fail("reads no more, yet has output it holds back", 0);
    }

    // The server's frames, each checked against the streams' states.
    void read_frames() {
        std::size_t at = 0;
        while (wire_.size() - at >= 9) {
            const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(wire_[at + i]); };
            const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
            if (wire_.size() - at < 9 + length) break;
            const std::uint8_t type = byte(3);
            const std::uint8_t flags = byte(4);
            const auto id = static_cast<std::int32_t>(((std::uint32_t{byte(5)} << 24) | (std::uint32_t{byte(6)} << 16) |
                                                       (std::uint32_t{byte(7)} << 8) | byte(8)) &
                                                      0x7fffffff);
            std::string_view payload = std::string_view(wire_).substr(at + 9, length);
            at += 9 + length;
            if (type != kData && type != kHeaders && type != kContinuation && type != kRstStream) continue;
            if (id == 0) fail("stream frame on the connection", id);
            StreamState& state = streams_[id];
            if (state.ended || state.reset) {
                // A reset may follow an answer that ended before the client's request did.
                if (type == kRstStream && !state.reset) {
                    state.reset = true;
                    continue;
                }
                fail("frame after the stream's end", id);
            }
            if (type == kRstStream) {
                state.reset = true;
                continue;
            }
            if (type == kData) {
                if (!state.head_sent) fail("DATA before HEADERS", id);
                if (flags & kPadded) {
                    if (payload.empty() || std::size_t{static_cast<std::uint8_t>(payload[0])} >= payload.size())
                        fail("bad padding", id);
                    payload = payload.substr(1, payload.size() - 1 - static_cast<std::uint8_t>(payload[0]));
                }
                state.body.append(payload);
            } else {
                state.head_sent = true;
            }
            if (type != kContinuation && (flags & kEndStream)) {
                state.ended = true;
                if (state.expected && state.body != *state.expected) fail("answer body differs from the one given", id);
            }
        }
        wire_.erase(0, at);
    }

    Http2Session session_;
    std::size_t output_bite_;
    int answer_offset_;
    std::map<std::int32_t, StreamState> streams_;
    std::set<std::int32_t> closing_;  // streams closed in the batch of events at hand
    std::string wire_;  // server bytes not yet read as whole frames
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::size_t piece = (mode & 0x0f) == 0 ? size : std::size_t(mode & 0x0f) * (mode & 0x0f);
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    Driver driver(mode);
    driver.receive(kPreface);
    while (!input.empty() && driver.wants_read()) {
        driver.receive(input.substr(0, piece));
        input.remove_prefix(std::min(piece, input.size()));
    }
    driver.finish();
    return 0;
}
