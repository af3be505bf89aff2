#include "http_server/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "types/ascii_case.hpp"

namespace quellbox::http {

namespace {

using Clock = std::chrono::steady_clock;

// Frames that cost the server work without carrying a request (PING, SETTINGS, streams it had to
// refuse) draw from this budget; a client that empties it is flooding. Generous for real clients,
// which send a handful of them per connection.
constexpr double kControlFrameBurst = 1000;
constexpr double kControlFramesPerSecond = 100;

// Client resets: the same budget as the library's default, stated so it does not depend on the
// library's version.
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetsPerSecond = 33;

// CONTINUATION frames after one HEADERS frame; a real client's header list fits in far fewer.
constexpr std::size_t kMaxContinuations = 8;

// Fields that name a property of one HTTP/1.1 connection; HTTP/2 forbids them.
constexpr std::array<std::string_view, 6> kConnectionFields{
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "content-length"};

class TokenBucket {
  public:
    TokenBucket(double burst, double per_second) : tokens_(burst), burst_(burst), per_second_(per_second) {}

    // False when the bucket is empty.
    bool take() {
        const Clock::time_point now = Clock::now();
        const std::chrono::duration<double> elapsed = now - refilled_;
        refilled_ = now;
        tokens_ = std::min(burst_, tokens_ + elapsed.count() * per_second_);
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

  private:
    double tokens_;
    double burst_;
    double per_second_;
    Clock::time_point refilled_ = Clock::now();
};

}  // namespace

struct Http2Session::Impl {
    struct Stream {
        std::int32_t id;
        Request request;
        std::size_t header_bytes = 0;
        bool head_too_large = false;
        bool handed_over = false;  // the request went out as an event
        bool answering = false;    // an answer was submitted
        bool reset_sent = false;
        // The answer's body bytes not yet framed: out[out_at..].
        std::string out;
        std::size_t out_at = 0;
        bool out_end = false;   // no more bytes will come
        bool deferred = false;  // the library waits for resume_data
        // Since when the request has been arriving; none once it is complete.
        std::optional<Clock::time_point> upload_since;
        // Since when answer bytes have waited in out to be framed; none while out is empty.
        std::optional<Clock::time_point> queued_since;
    };

    explicit Impl(Http2Limits limits);
    ~Impl() { nghttp2_session_del(session); }

    Stream* find(std::int32_t id) const {
        const auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }
    void hand_over(Stream& stream) {
        end_upload(stream);
        // A stream reset for stalling is over, whatever arrives for it before the reset goes out.
        if (stream.handed_over || stream.reset_sent) return;
        stream.handed_over = true;
        events.push_back({Http2Event::Kind::Request, stream.id, std::move(stream.request)});
    }
    void end_upload(Stream& stream) {
        if (!stream.upload_since) return;
        stream.upload_since.reset();
        --open_uploads;
    }
    void queue(Stream& stream, std::string data) {
        if (stream.out_at == stream.out.size()) {
            stream.out = std::move(data);
            stream.out_at = 0;
            stream.queued_since = Clock::now();
        } else {
            stream.out.append(data);
        }
    }
    // A fault of the client that ends the connection: GOAWAY with the code, and no more reading.
    void fail(Http2Error code) {
        if (failed) return;
        failed = true;
        nghttp2_session_terminate_session(session, static_cast<std::uint32_t>(code));
    }
    bool submit(Stream& stream, const Response& response, std::optional<std::size_t> length, bool with_body);

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t flags, void* user);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* user);
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user);

    Http2Limits limits;
    nghttp2_session* session = nullptr;
    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams;
    std::vector<Http2Event> events;
    TokenBucket control_frames{kControlFrameBurst, kControlFramesPerSecond};
    bool failed = false;               // a GOAWAY for a fault is queued; nothing more is read
    bool gone = false;                 // the bytes were no HTTP/2 at all: close without a word
    bool draining = false;             // a graceful GOAWAY is out; the connection ends with its last stream
    std::size_t open_uploads = 0;      // streams whose request is still arriving
    std::vector<std::string> lowered;  // field names of the answer being submitted
    std::vector<nghttp2_nv> fields;
};

Http2Session::Impl::Impl(Http2Limits limits_) : limits(limits_) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Impl::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Impl::on_frame_send);

    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_closed_streams(option, 1);
    nghttp2_option_set_max_continuations(option, kMaxContinuations);
    nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);

    nghttp2_session_server_new2(&session, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);

    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.max_header_bytes)},
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    }};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

int Http2Session::Impl::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    stream->upload_since = Clock::now();
    ++self.open_uploads;
    nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
    self.streams.emplace(stream->id, std::move(stream));
    return 0;
}

int Http2Session::Impl::on_header(nghttp2_session* session, const nghttp2_frame* frame,
                                  const std::uint8_t* name, std::size_t namelen, const std::uint8_t* value,
                                  std::size_t valuelen, std::uint8_t, void* user) {
    auto& self = *static_cast<Impl*>(user);
    // Fields of trailers are not part of the request.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!stream || stream->head_too_large) return 0;
    // Counted as the same fields would take in an HTTP/1.1 head ("name: value" and a line end).
    stream->header_bytes += namelen + valuelen + 4;
    if (stream->header_bytes > self.limits.max_header_bytes) {
        stream->head_too_large = true;
        stream->request = Request();
        return 0;
    }
    const std::string_view field_name(reinterpret_cast<const char*>(name), namelen);
    std::string field_value(reinterpret_cast<const char*>(value), valuelen);
    if (field_name == ":method") {
        stream->request.method = std::move(field_value);
    } else if (field_name == ":path") {
        stream->request.target = std::move(field_value);
    } else if (field_name == ":authority") {
        // Handlers see the host as an HTTP/1.1 client would send it.
        stream->request.headers.add("host", std::move(field_value));
    } else if (!field_name.starts_with(':')) {
        stream->request.headers.add(std::string(field_name), std::move(field_value));
    }
    return 0;
}

int Http2Session::Impl::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Impl*>(user);
    switch (frame->hd.type) {
        case NGHTTP2_PING:
        case NGHTTP2_SETTINGS:
            if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !self.control_frames.take()) {
                self.fail(Http2Error::EnhanceYourCalm);
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
            return 0;
        case NGHTTP2_HEADERS:
        case NGHTTP2_DATA:
            break;
        default:
            return 0;
    }
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!stream) return 0;
    if (stream->head_too_large && frame->hd.type == NGHTTP2_HEADERS && !stream->answering) {
        // As on HTTP/1.1: 431, and the connection closes after the answers already under way.
        self.end_upload(*stream);
        stream->handed_over = true;
        self.submit(*stream, Response::empty(431), 0, false);
        if (!self.draining) {
            self.draining = true;
            nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE,
                                  nghttp2_session_get_last_proc_stream_id(session), NGHTTP2_NO_ERROR, nullptr,
                                  0);
        }
        return 0;
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self.hand_over(*stream);
    return 0;
}

int Http2Session::Impl::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                                      const std::uint8_t* data, std::size_t len, void* user) {
    auto& self = *static_cast<Impl*>(user);
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    if (!stream || stream->handed_over) return 0;
    std::string& body = stream->request.body;
    if (body.size() + len > self.limits.max_body_bytes) {
        // The handler answers at once; the rest of the upload is dropped as it arrives.
        body = std::string();
        stream->request.body_too_large = true;
        self.hand_over(*stream);
        return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int Http2Session::Impl::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& self = *static_cast<Impl*>(user);
    const auto it = self.streams.find(id);
    if (it == self.streams.end()) return 0;
    self.end_upload(*it->second);
    self.streams.erase(it);
    self.events.push_back({Http2Event::Kind::Closed, id, {}});
    return 0;
}

int Http2Session::Impl::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (frame->hd.type != NGHTTP2_RST_STREAM) return 0;
    // Streams reset for the client's faults (refused, malformed, beyond the window) spend the
    // control-frame budget: opening them over and over is a flood.
    const std::uint32_t code = frame->rst_stream.error_code;
    if (code != NGHTTP2_NO_ERROR && code != NGHTTP2_INTERNAL_ERROR && code != NGHTTP2_CANCEL &&
        !self.control_frames.take()) {
        self.fail(Http2Error::EnhanceYourCalm);
    }
    return 0;
}

ssize_t Http2Session::Impl::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                      std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto& self = *static_cast<Impl*>(user);
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, stream.out.size() - stream.out_at);
    std::memcpy(buf, stream.out.data() + stream.out_at, n);
    stream.out_at += n;
    if (stream.out_at < stream.out.size()) return static_cast<ssize_t>(n);
    stream.out.clear();
    stream.out_at = 0;
    stream.queued_since.reset();
    if (stream.out_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    if (n == 0) {
        stream.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    self.events.push_back({Http2Event::Kind::Drained, stream.id, {}});
    return static_cast<ssize_t>(n);
}

bool Http2Session::Impl::submit(Stream& stream, const Response& response, std::optional<std::size_t> length,
                                bool with_body) {
    std::array<char, 8> status;
    const auto status_end = std::to_chars(status.data(), status.data() + status.size(), response.status).ptr;
    std::array<char, 24> length_text;
    char* length_end = length_text.data();
    if (length)
        length_end = std::to_chars(length_text.data(), length_text.data() + length_text.size(), *length).ptr;

    const auto field = [](std::string_view name, std::string_view value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                          value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    fields.clear();
    lowered.resize(response.headers.size());
    fields.push_back(field(":status", std::string_view(status.data(), status_end)));
    std::size_t index = 0;
    for (const Header& header : response.headers.fields()) {
        std::string& name = lowered[index++];
        name.assign(header.name);
        std::ranges::transform(name, name.begin(), types::ascii_lower);
        if (std::ranges::find(kConnectionFields, std::string_view(name)) != kConnectionFields.end()) continue;
        fields.push_back(field(name, header.value));
    }
    if (length) fields.push_back(field("content-length", std::string_view(length_text.data(), length_end)));

    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Impl::read_body;
    stream.answering = true;
    return nghttp2_submit_response(session, stream.id, fields.data(), fields.size(),
                                   with_body ? &provider : nullptr) == 0;
}

Http2Session::Http2Session(Http2Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

Http2Session::~Http2Session() = default;

void Http2Session::receive(std::string_view bytes) {
    if (impl_->failed || impl_->gone) return;
    const ssize_t used = nghttp2_session_mem_recv(
        impl_->session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (used >= 0) return;
    if (used == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        impl_->gone = true;
        return;
    }
    impl_->fail(used == NGHTTP2_ERR_FLOODED ? Http2Error::EnhanceYourCalm : Http2Error::ProtocolError);
}

void Http2Session::take_output(std::string& out, std::size_t max_bytes) {
    if (impl_->gone) return;
    while (out.size() < max_bytes) {
        const std::uint8_t* data = nullptr;
        const ssize_t size = nghttp2_session_mem_send(impl_->session, &data);
        if (size <= 0) {
            if (size < 0) impl_->gone = true;
            return;
        }
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
}

std::vector<Http2Event> Http2Session::take_events() { return std::exchange(impl_->events, {}); }

bool Http2Session::wants_read() const {
    return !impl_->failed && !impl_->gone && nghttp2_session_want_read(impl_->session) != 0;
}

bool Http2Session::wants_write() const {
    return !impl_->gone && nghttp2_session_want_write(impl_->session) != 0;
}

bool Http2Session::respond(std::int32_t id, Response&& response, bool head_only) {
    Impl::Stream* stream = impl_->find(id);
    if (!stream || stream->answering || stream->reset_sent) return false;
    // Taken before the body moves out: the content-length is the body's.
    const std::size_t length = response.body.size();
    const bool with_body = !head_only && length > 0;
    if (with_body) {
        impl_->queue(*stream, std::move(response.body));
        stream->out_end = true;
    }
    return impl_->submit(*stream, response, length, with_body);
}

bool Http2Session::start_stream(std::int32_t id, const Response& response, bool head_only) {
    Impl::Stream* stream = impl_->find(id);
    if (!stream || stream->answering || stream->reset_sent) return false;
    return impl_->submit(*stream, response, std::nullopt, !head_only);
}

bool Http2Session::push(std::int32_t id, std::string data) {
    Impl::Stream* stream = impl_->find(id);
    if (!stream || !stream->answering || stream->reset_sent || stream->out_end) return false;
    if (data.empty()) return true;
    impl_->queue(*stream, std::move(data));
    if (stream->deferred) {
        stream->deferred = false;
        nghttp2_session_resume_data(impl_->session, id);
    }
    return true;
}

bool Http2Session::finish(std::int32_t id) {
    Impl::Stream* stream = impl_->find(id);
    if (!stream || !stream->answering || stream->reset_sent) return false;
    stream->out_end = true;
    if (stream->deferred) {
        stream->deferred = false;
        nghttp2_session_resume_data(impl_->session, id);
    }
    return true;
}

void Http2Session::reset(std::int32_t id, Http2Error code) {
    Impl::Stream* stream = impl_->find(id);
    if (!stream || stream->reset_sent) return;
    stream->reset_sent = true;
    nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, id, static_cast<std::uint32_t>(code));
}

bool Http2Session::drained(std::int32_t id) const {
    const Impl::Stream* stream = impl_->find(id);
    return !stream || stream->out_at == stream->out.size();
}

void Http2Session::terminate(Http2Error code) { impl_->fail(code); }

bool Http2Session::uploading() const { return impl_->open_uploads > 0; }

Http2Session::Clock::time_point Http2Session::reset_stalled(Clock::time_point now,
                                                            Clock::duration upload_limit,
                                                            Clock::duration framing_limit) {
    Clock::time_point next = Clock::time_point::max();
    std::vector<std::int32_t> stalled;
    for (const auto& [id, stream] : impl_->streams) {
        if (stream->reset_sent) continue;
        for (const auto& [since, limit] : {std::pair{stream->upload_since, upload_limit},
                                           std::pair{stream->queued_since, framing_limit}}) {
            if (!since) continue;
            if (now - *since >= limit) {
                stalled.push_back(id);
                break;
            }
            next = std::min(next, *since + limit);
        }
    }
    for (const std::int32_t id : stalled) reset(id, Http2Error::Cancel);
    return next;
}

}  // namespace quellbox::http
