#include "support/h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>

namespace quellbox::testing {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds one pump_until() call as a whole, not each poll, so a server that trickles bytes cannot
// stretch a wait.
constexpr std::chrono::seconds kGuard{30};

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return text;
}

nghttp2_nv field(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Big-endian, as HTTP/2 sends integers: 00 00 01 02 gives 258. The caller makes sure that four
// bytes exist at `at`. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended into
// the upper bits.
std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

}  // namespace

// A request body while nghttp2 pulls it piece by piece; `at` counts the bytes already handed over.
// nghttp2 keeps a raw pointer to it, so it is held by unique_ptr and stays at its address when
// uploads_ grows.
struct H2Client::Upload {
    std::string data;
    std::size_t at = 0;
    bool finished = true;  // the request ends with the data; otherwise the stream stays open
};

struct H2ClientCallbacks {
    static H2Response& of(void* user, std::int32_t stream) {
        return static_cast<H2Client*>(user)->responses_[stream];
    }
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                         void* user) {
        H2Response& response = of(user, frame->hd.stream_id);
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        const std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":status") {
            response.status = static_cast<unsigned>(std::stoul(v));
        } else if (!n.starts_with(':')) {
            response.headers.emplace_back(std::string(n), v);
        }
        return 0;
    }
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.stream_id == 0) return 0;
        H2Response& response = of(user, frame->hd.stream_id);
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            response.ended = true;
        }
        if (frame->hd.type == NGHTTP2_RST_STREAM) response.reset = frame->rst_stream.error_code;
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                       std::size_t len, void* user) {
        of(user, stream).body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& upload = *static_cast<H2Client::Upload*>(source->ptr);
        const std::size_t n = std::min(length, upload.data.size() - upload.at);
        std::memcpy(buf, upload.data.data() + upload.at, n);
        upload.at += n;
        if (upload.at < upload.data.size()) return static_cast<ssize_t>(n);
        if (upload.finished) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        } else if (n == 0) {
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(n);
    }
};

std::optional<std::string> H2Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // The first match wins, and the comparison is exact, so `name` has to be given in lower
        // case.
        if (n == name) return v;
    }
    return std::nullopt;
}

H2Client::H2Client(std::uint16_t port, H2ClientOptions options) : options_(options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        // Makes connected() false and keeps the destructor from closing the descriptor a second
        // time.
        fd_ = -1;
        return;
    }
    // Small frames go out at once instead of waiting for earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // session_ stays null here: flush() then has nothing to do, and the test sends the preface and
    // frames itself with send_raw().
    if (!options_.handshake) return;

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2ClientCallbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2ClientCallbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2ClientCallbacks::on_data);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Received bytes then keep counting against the window until consume() gives them back.
    if (options_.manual_window) nghttp2_option_set_no_auto_window_update(option, 1);
    // Tests send header lists beyond what servers accept.
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
    // The session stores `this` for the callbacks. It copies the callbacks and options, so both
    // can be freed right away.
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);

    const std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.stream_window},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    if (!options_.manual_window) {
        // Connection-level window large enough that only stream windows ever hold an answer back.
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
    }
    // The calls above only queue frames; this puts the client preface and the SETTINGS on the
    // wire.
    flush();
}

H2Client::~H2Client() {
    if (session_) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
}

std::int32_t H2Client::submit(const ClientRequest& request) { return submit(request, true); }

std::int32_t H2Client::submit_unfinished(const ClientRequest& request) { return submit(request, false); }

std::int32_t H2Client::submit(const ClientRequest& request, bool finished) {
    std::vector<std::string> storage{":method", request.method, ":path",      request.target,
                                     ":scheme", "http",         ":authority", "127.0.0.1"};
    for (const auto& [name, value] : request.headers) {
        if (lower(name) == "host") {
            storage[7] = value;
            continue;
        }
        storage.push_back(lower(name));
        storage.push_back(value);
    }
    std::vector<nghttp2_nv> fields;
    for (std::size_t i = 0; i < storage.size(); i += 2) fields.push_back(field(storage[i], storage[i + 1]));
    std::int32_t stream;
    if (request.body.empty() && finished) {
        stream = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), nullptr, nullptr);
    } else {
        uploads_.push_back(std::make_unique<Upload>(Upload{request.body, 0, finished}));
        nghttp2_data_provider provider{};
        provider.source.ptr = uploads_.back().get();
        provider.read_callback = &H2ClientCallbacks::read_upload;
        stream = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), &provider, nullptr);
    }
    responses_[stream];
    flush();
    return stream;
}

// The outcome of pump_until() is dropped, so the caller looks at `ended` and `reset` to tell a
// complete answer from a wait that gave up. The reference keeps filling as later calls read more.
const H2Response& H2Client::wait(std::int32_t stream) {
    pump_until([&] { return responses_[stream].ended || responses_[stream].reset; });
    return responses_[stream];
}

const H2Response& H2Client::read_head(std::int32_t stream) {
    pump_until([&] { return responses_[stream].status != 0 || responses_[stream].reset; });
    return responses_[stream];
}

const H2Response& H2Client::read_body(std::int32_t stream, std::size_t size) {
    pump_until([&] {
        const H2Response& r = responses_[stream];
        return r.body.size() >= size || r.ended || r.reset;
    });
    return responses_[stream];
}

// Only a RST_STREAM from the server sets the answer's `reset`; sending one leaves it unchanged.
void H2Client::reset(std::int32_t stream) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
    flush();
}

// Gives the bytes back to both the stream's and the connection's window. nghttp2 decides whether
// that is enough for a WINDOW_UPDATE, and flush() sends it if so.
void H2Client::consume(std::int32_t stream, std::size_t size) {
    nghttp2_session_consume(session_, stream, size);
    flush();
}

// send() may take only part of the bytes, hence the loop. With MSG_NOSIGNAL a closed peer yields
// false instead of a SIGPIPE that would end the test process.
bool H2Client::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool H2Client::wait_closed() {
    return pump_until([] { return false; }) || closed_;
}

std::optional<std::uint32_t> H2Client::goaway() const {
    for (const H2Frame& f : frames_) {
        if (f.type == NGHTTP2_GOAWAY) return f.error_code;
    }
    return std::nullopt;
}

std::string H2Client::frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                            std::string_view payload) {
    std::string bytes;
    const std::size_t length = payload.size();
    bytes += static_cast<char>((length >> 16) & 0xff);
    bytes += static_cast<char>((length >> 8) & 0xff);
    bytes += static_cast<char>(length & 0xff);
    bytes += static_cast<char>(type);
    bytes += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((stream >> shift) & 0xff);
    bytes += payload;
    return bytes;
}

// The condition is tested first, so data that has already arrived satisfies it without touching
// the socket, even on a closed connection.
template <class Done>
bool H2Client::pump_until(Done done) {
    const auto deadline = Clock::now() + kGuard;
    while (!done()) {
        // Reading may have made the session queue replies, such as a SETTINGS ACK or a
        // WINDOW_UPDATE. They must go out before the poll, or both sides could wait for each
        // other.
        if (closed_ || !flush()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        if (!read_some()) return false;
    }
    return true;
}

bool H2Client::flush() {
    if (!session_ || fd_ < 0) return true;
    for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t size = nghttp2_session_mem_send(session_, &data);
        if (size < 0) return false;
        if (size == 0) return true;
        // A server that closed may not read any more: what is left unsent no longer matters.
        if (!send_raw(
                std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)))) {
            return true;
        }
    }
}

bool H2Client::read_some() {
    std::array<char, 16 * 1024> buffer;
    const ssize_t received = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (received <= 0) {
        closed_ = true;
        return false;
    }
    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(received));
    frame_bytes_.append(bytes);
    for (H2Frame& f : take_frames(frame_bytes_)) frames_.push_back(std::move(f));
    if (session_)
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

// Works through `bytes` frame by frame and removes them together at the end. With 20 bytes and a
// first payload of 4, one frame of 13 bytes is taken and the other 7, too short for a header,
// stay.
std::vector<H2Frame> H2Client::take_frames(std::string& bytes) {
    std::vector<H2Frame> frames;
    std::size_t at = 0;
    while (bytes.size() - at >= 9) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
        const std::size_t length = (std::size_t(byte(0)) << 16) | (std::size_t(byte(1)) << 8) | byte(2);
        if (bytes.size() - at < 9 + length) break;
        // The mask drops the reserved top bit of the stream id.
        H2Frame f{byte(3), byte(4), static_cast<std::int32_t>(read_u32(bytes, at + 5) & 0x7fffffff), 0,
                  bytes.substr(at + 9, length)};
        // GOAWAY puts the last stream id before its error code, hence the extra 4; in RST_STREAM
        // the code is the whole payload.
        if (f.type == NGHTTP2_GOAWAY && length >= 8) f.error_code = read_u32(bytes, at + 9 + 4);
        if (f.type == NGHTTP2_RST_STREAM && length >= 4) f.error_code = read_u32(bytes, at + 9);
        frames.push_back(std::move(f));
        at += 9 + length;
    }
    bytes.erase(0, at);
    return frames;
}

}  // namespace quellbox::testing
