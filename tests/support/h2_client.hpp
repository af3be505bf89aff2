#pragma once
// H2Client: a small blocking HTTP/2 client (prior knowledge) for tests, on one loopback connection:
// nghttp2's client session over a plain POSIX socket. Requests go out as streams; their answers are
// read as they arrive (head, body so far, END_STREAM or RST_STREAM with its code). The client can
// reset a stream, hold back its flow-control window, and send raw bytes of its own making; every
// frame received is kept (type, flags, stream) so tests can see GOAWAYs and resets as sent.
//
// Every wait gives up after a guard time of 30 seconds, so that a faulty server fails a test instead
// of hanging it. One client belongs to one thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_client.hpp"

struct nghttp2_session;

namespace quellbox::testing {

struct H2Response {
    unsigned status = 0;
    HeaderList headers;  // as received (lower case), pseudo-fields left out
    std::string body;
    bool ended = false;                  // END_STREAM arrived
    std::optional<std::uint32_t> reset;  // RST_STREAM arrived, with this code

    std::optional<std::string> header(std::string_view name) const;
};

struct H2Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::int32_t stream;
    std::uint32_t error_code;  // GOAWAY and RST_STREAM
    std::string payload;
};

struct H2ClientOptions {
    // The window this client grants for each stream's answer. A small window with manual
    // consumption simulates a slow reader.
    std::uint32_t stream_window = 1 << 20;
    bool manual_window = false;  // when true, the window only reopens through consume()
    bool handshake = true;       // send the preface and SETTINGS; false for raw-bytes tests
};

class H2Client {
  public:
    explicit H2Client(std::uint16_t port, H2ClientOptions options = {});
    ~H2Client();
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Sends a request; the answer is then read with wait or read_body. Returns the stream id. A
    // "host" header becomes the :authority (127.0.0.1 without one), as real clients send it.
    std::int32_t submit(const ClientRequest& request);
    // The same, but the request never ends: its body is sent and the stream stays open, as an upload
    // that stalls.
    std::int32_t submit_unfinished(const ClientRequest& request);
    // Reads until the stream ended (either way) or the connection ended; its answer so far.
    const H2Response& wait(std::int32_t stream);
    // Reads until the head of the stream's answer arrived.
    const H2Response& read_head(std::int32_t stream);
    // Reads until at least `size` body bytes of the stream arrived, or it ended.
    const H2Response& read_body(std::int32_t stream, std::size_t size);
    // Sends RST_STREAM (CANCEL) for the stream.
    void reset(std::int32_t stream);
    // Reopens the stream's window by `size` bytes (with manual_window).
    void consume(std::int32_t stream, std::size_t size);
    // Sends these bytes as they are.
    bool send_raw(std::string_view bytes);
    // Reads until the server closes the connection; false when the guard time passed first.
    bool wait_closed();

    const H2Response& response(std::int32_t stream) { return responses_[stream]; }
    const std::vector<H2Frame>& frames() const { return frames_; }
    // The error code of the server's GOAWAY, if one arrived.
    std::optional<std::uint32_t> goaway() const;

    // The bytes of one frame, for raw tests.
    static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                             std::string_view payload);
    // The complete frames at the front of `bytes`, taken out of it.
    static std::vector<H2Frame> take_frames(std::string& bytes);
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

  private:
    struct Upload;

    std::int32_t submit(const ClientRequest& request, bool finished);
    template <class Done>
    bool pump_until(Done done);
    bool flush();
    bool read_some();

    int fd_ = -1;
    bool closed_ = false;
    H2ClientOptions options_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, H2Response> responses_;
    std::vector<H2Frame> frames_;
    std::string frame_bytes_;  // received bytes not yet scanned into frames_
    std::vector<std::unique_ptr<Upload>> uploads_;

    friend struct H2ClientCallbacks;
};

}  // namespace quellbox::testing
