#pragma once
// TestClient: a small blocking HTTP/1.1 client on one loopback connection, written on plain POSIX
// sockets so that it shares no code with the server under test. It sends requests (or any raw bytes)
// and reads answers whole or incrementally: Content-Length, chunked and close-delimited bodies, with
// an indication of whether the body ended as its framing says or broke off. Several requests may be
// sent on one connection (keep-alive, pipelining).
//
// Every read gives up after a guard time of 30 seconds, so that a faulty server fails a test instead
// of hanging it. One client belongs to one thread.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellbox::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
    std::string method = "GET";
    std::string target = "/";
    HeaderList headers;
    std::string body;  // a content-length is added unless the headers frame the body themselves
    std::string version = "HTTP/1.1";
};

struct ClientResponse {
    unsigned status = 0;
    HeaderList headers;  // names in lower case, in the order received
    std::string body;
    // The body ended as its framing says: its length reached, its final chunk seen, or (with neither
    // length nor chunks) the connection closed. False when it broke off.
    bool complete = false;

    // The value of the first header with this lower-case name.
    std::optional<std::string> header(std::string_view name) const;
};

class TestClient {
  public:
    // Connects to 127.0.0.1:port; connected() tells whether that worked.
    explicit TestClient(std::uint16_t port);
    ~TestClient();
    TestClient(TestClient&& other) noexcept;
    TestClient& operator=(TestClient&&) = delete;
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send(std::string_view bytes);
    bool send(const ClientRequest& request);
    // Sends the request and reads its answer.
    std::optional<ClientResponse> exchange(const ClientRequest& request);
    // The next whole answer on the connection (an interim 1xx answer counts as one, without body);
    // nothing when the connection ended before a full head arrived.
    std::optional<ClientResponse> read_response();

    // Incremental reading: the head of the next answer first, then its body as it arrives.
    std::optional<ClientResponse> read_head();
    // Reads until at least `size` bytes of the body arrived in all, or the body ended or broke off;
    // returns the body so far.
    const std::string& read_body(std::size_t size);
    // Reads the rest of the body; the answer whose head read_head returned, with its whole body.
    ClientResponse finish_body();

    // Half-closes the connection: the client has nothing more to send.
    void shutdown_send();
    // Reads until the server closes the connection (bytes arriving meanwhile are kept for later
    // reads); false when the guard time passed first.
    bool wait_closed();
    // Goes away at once, as a client that vanishes.
    void close();

  private:
    enum class Framing { Length, Chunked, UntilClose };

    bool fill();
    void decode_body();
    void end_body(bool complete);

    int fd_ = -1;
    std::string in_;                           // received and not yet consumed
    std::deque<std::string> pending_methods_;  // of requests sent through send(ClientRequest)

    ClientResponse current_;
    bool body_done_ = true;
    Framing framing_ = Framing::Length;
    std::size_t remaining_ = 0;  // Length: body bytes to come; Chunked: bytes left in the current chunk
    bool chunk_crlf_pending_ = false;
    bool in_trailers_ = false;
};

}  // namespace quellbox::testing
