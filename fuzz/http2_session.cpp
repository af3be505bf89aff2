// The HTTP/2 session, driven as a connection drives it: the client preface, then the input as what the
// client sent, read in pieces; requests answered whole, streamed (the next piece pushed only on the
// Drained event, as the connection waits for it), broken off, reset or late; the bytes to send taken
// as the session offers them. Each read counts as a second passing, and after each the connection's
// watchdog resets the streams whose upload or queued answer stalled past its limit (a few seconds).
//
// The first input byte chooses the driving: bits 0-3 the read size (0: all at once, n: n*n bytes),
// bit 4 whether output is taken one bite at a time, bits 5-7 how the answers are dealt out.
//
// Besides what the sanitizers catch, a run aborts when
// - an answer's head has another status or content-length than the handler gave, or the server
//   answers a stream whose request the handler never saw with anything but 431,
// - an answer that the server ends carries other bytes than the handler gave for it,
// - the server sends anything on a stream after ending or resetting it, or DATA before HEADERS,
// - the session reports a request twice, a request on a stream it closed, or a Drained event for a
//   stream that is not streaming,
// - a streamed answer waits for a Drained event that never comes (the connection would stall),
// - a session that reads no more still has something it cannot send (the connection would hang),
// - after terminate, the session does not run dry.
#include "http_server/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace quellbox::http;

// Small limits, so that inputs of a few kilobytes reach them.
constexpr Http2Limits kLimits{.max_concurrent_streams = 8, .max_header_bytes = 1024, .max_body_bytes = 4096};
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The pieces of a streamed answer: one byte, a few, and more than a DATA frame holds; four such
// answers outgrow the connection's initial window.
constexpr std::array<std::size_t, 3> kPieces{1, 300, 20000};

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
constexpr unsigned kWholeStatus = 200, kStreamedStatus = 203;
constexpr std::chrono::seconds kUploadLimit{5}, kFramingLimit{3};

enum class Answer { Whole, Streamed, EmptyStream, BrokenOff, Reset, Late };
constexpr int kAnswerKinds = 6;

[[noreturn]] void fail(const char* what, std::int32_t stream) {
    std::fprintf(stderr, "%s (stream %d)\n", what, stream);
    std::abort();
}

// An answer as the handler gave it.
struct Given {
    unsigned status;
    std::optional<std::size_t> length;  // the content-length of a whole answer
    std::string body;                   // what goes out as DATA (nothing for HEAD)
};

struct StreamState {
    // What the session reported and the handler did.
    bool requested = false;
    bool closed = false;
    bool streaming = false;       // a streamed answer whose pieces are still being pushed
    bool broken_off = false;      // the streamed answer ends with a reset after its first piece
    bool awaiting_drain = false;  // a piece was pushed; the next waits for the Drained event
    std::size_t pieces = 0;
    std::optional<Given> given;
    std::optional<Request> late;  // a request whose answer comes after the input
    // What the server sent.
    bool head_sent = false;
    std::string head_block;  // header block fragments until END_HEADERS
    bool ended = false;
    bool reset = false;
    std::string body;
};

class Driver {
  public:
    explicit Driver(std::uint8_t mode)
        : session_(kLimits), output_bite_(mode & 0x10 ? 1 : 256 * 1024), answer_offset_(mode >> 5) {
        nghttp2_hd_inflate_new(&inflater_);
    }
    ~Driver() { nghttp2_hd_inflate_del(inflater_); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    void receive(std::string_view bytes) {
        session_.receive(bytes);
        pump();
        elapsed_ += std::chrono::seconds(1);
        session_.reset_stalled(Http2Session::Clock::now() + elapsed_, kUploadLimit, kFramingLimit);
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
                if (event.stream <= 0 || event.stream % 2 == 0)
                    fail("request on a server stream id", event.stream);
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
                const Response head = Response::empty(kStreamedStatus);
                if (!session_.start_stream(id, head, head_only)) {
                    if (!gone(id, state)) fail("stream refused for a live request", id);
                    break;
                }
                state.given = Given{kStreamedStatus, std::nullopt, {}};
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
        Given given{request.body_too_large ? 413 : kWholeStatus, body.size(),
                    head_only ? std::string() : body};
        Response response = Response::with_body(given.status, "text/plain", std::move(body));
        // A late answer may find its stream reset by the client meanwhile.
        if (!session_.respond(id, std::move(response), head_only)) {
            if (!gone(id, state)) fail("answer refused for a live request", id);
            return;
        }
        state.given = std::move(given);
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
        state.given->body += piece;
        if (!session_.push(id, std::move(piece))) {
            if (!gone(id, state)) fail("push refused for a live stream", id);
            state.streaming = false;
            return;
        }
        state.awaiting_drain = true;
    }

    bool gone(std::int32_t id, const StreamState& state) const {
        return state.closed || closing_.contains(id);
    }

    // Nothing moves any more: no streamed answer may wait for a Drained event that the session owes
    // it, and a session that reads no more must have nothing left that it cannot send.
    void check_quiet() {
        for (const auto& [id, state] : streams_) {
            if (state.awaiting_drain && session_.drained(id)) fail("drained without a Drained event", id);
        }
        if (!session_.wants_read() && session_.wants_write())
            fail("reads no more, yet has output it holds back", 0);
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
            const auto id =
                static_cast<std::int32_t>(((std::uint32_t{byte(5)} << 24) | (std::uint32_t{byte(6)} << 16) |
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
                state.body.append(unpadded(payload, flags, id));
            } else {
                if (type == kHeaders) {
                    if (state.head_sent) fail("second head", id);
                    state.head_sent = true;
                    payload = unpadded(payload, flags, id);
                    if (flags & kPriority) payload.remove_prefix(std::min<std::size_t>(5, payload.size()));
                }
                state.head_block.append(payload);
                if (flags & kEndHeaders) check_head(id, state);
            }
            if (type != kContinuation && (flags & kEndStream)) {
                state.ended = true;
                if (state.given && state.body != state.given->body)
                    fail("answer body differs from the one given", id);
            }
        }
        wire_.erase(0, at);
    }

    static std::string_view unpadded(std::string_view payload, std::uint8_t flags, std::int32_t id) {
        if ((flags & kPadded) == 0) return payload;
        if (payload.empty() || std::size_t{static_cast<std::uint8_t>(payload[0])} >= payload.size())
            fail("bad padding", id);
        return payload.substr(1, payload.size() - 1 - static_cast<std::uint8_t>(payload[0]));
    }

    // The header block is decoded whatever its stream, since every block changes the HPACK table.
    void check_head(std::int32_t id, StreamState& state) {
        std::optional<std::string> status;
        std::optional<std::string> length;
        const auto* in = reinterpret_cast<const std::uint8_t*>(state.head_block.data());
        std::size_t left = state.head_block.size();
        for (;;) {
            nghttp2_nv field;
            int inflate_flags = 0;
            const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &field, &inflate_flags, in, left, 1);
            if (used < 0) fail("header block that does not decode", id);
            in += used;
            left -= static_cast<std::size_t>(used);
            if (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) {
                const std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
                std::string value(reinterpret_cast<const char*>(field.value), field.valuelen);
                if (name == ":status") status = std::move(value);
                if (name == "content-length") length = std::move(value);
            }
            if (inflate_flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                break;
            }
            if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
        }
        state.head_block.clear();
        if (!status) fail("answer without a status", id);
        if (!state.given) {
            // Only a head too large for the handler to see is answered by the session itself.
            if (state.requested || *status != "431") fail("answer the handler did not give", id);
            return;
        }
        if (*status != std::to_string(state.given->status)) fail("status differs from the one given", id);
        const std::optional<std::string> given_length =
            state.given->length ? std::optional(std::to_string(*state.given->length)) : std::nullopt;
        if (length != given_length) fail("content-length differs from the body given", id);
    }

    Http2Session session_;
    nghttp2_hd_inflater* inflater_ = nullptr;
    std::size_t output_bite_;
    int answer_offset_;
    std::chrono::seconds elapsed_{0};
    std::map<std::int32_t, StreamState> streams_;
    std::set<std::int32_t> closing_;  // streams closed in the batch of events at hand
    std::string wire_;                // server bytes not yet read as whole frames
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
