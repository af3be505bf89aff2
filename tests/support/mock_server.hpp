#pragma once
// MockServer: a scripted HTTP/1.1 server on 127.0.0.1 (port 0) for tests, standing in for the
// upstream or the local LLM server. It is built on plain POSIX sockets and threads, independent of the
// code under test: a ThreadedListener accepts, one thread serves each connection (keep-alive).
//
// Every request is recorded, then answered as the handler's MockReply says: a whole answer, a stream
// of pieces (each after an optional delay, or released by the test through a Gate), a reset after
// part of the body, raw bytes, or no answer at all. Counters (connections accepted, connections the
// client closed, sends blocked on a full socket) come with blocking waits, so tests synchronise on
// what the server saw instead of on time.
//
// Thread-safety: all members may be called from any thread; the handler runs on connection threads.
// The destructor stops every thread, also those that hang or wait on a gate.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellbox::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class ThreadedListener;

struct RecordedRequest {
    std::string method;
    std::string target;
    HeaderList headers;          // names in lower case, in the order received
    std::string body;            // de-chunked when sent with chunked encoding
    std::size_t connection = 0;  // 0 for the first accepted connection, then 1, ...

    // The first header with this (lower-case) name.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Lets gated pieces of a stream go, one per open(). Shared between the test and the reply.
class Gate {
  public:
    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void open();
    int fd() const { return fd_; }

  private:
    int fd_;
};

struct MockPiece {
    std::string data;
    std::chrono::milliseconds delay{0};  // waited before the piece is sent
    bool gated = false;                  // sent only after the reply's gate opens once more
};

struct MockReply {
    enum class Kind { Full, Stream, Reset, Raw, Hang };

    Kind kind = Kind::Full;
    unsigned status = 200;
    HeaderList headers;
    std::string body;               // Full and Reset: the body (Reset declares all of it); Raw: the bytes
    std::vector<MockPiece> pieces;  // Stream
    bool chunked = true;            // Stream: chunked encoding, otherwise the end of the body is the close
    std::shared_ptr<Gate> gate;     // Stream: opened by the test for each gated piece
    std::size_t reset_after = 0;    // Reset: body bytes sent before the connection is reset

    // With Content-Length; the connection stays open.
    static MockReply full(unsigned status, std::string body, HeaderList headers = {});
    // The head at once, then the pieces.
    static MockReply stream(std::vector<MockPiece> pieces, bool chunked = true, HeaderList headers = {});
    static MockReply gated_stream(std::shared_ptr<Gate> gate, std::vector<MockPiece> pieces,
                                  bool chunked = true);
    // A 200 head declaring the whole body, the first `after` bytes of it, then a reset (RST).
    static MockReply reset(std::string body, std::size_t after);
    // These bytes exactly, then the connection is closed.
    static MockReply raw(std::string bytes);
    // Reads the request and never answers; the connection ends when the client closes it or the
    // server stops.
    static MockReply hang();
};

class MockServer {
  public:
    using Handler = std::function<MockReply(const RecordedRequest&)>;

    explicit MockServer(Handler handler);
    ~MockServer();
    MockServer(const MockServer&) = delete;
    MockServer& operator=(const MockServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(std::string_view path = "") const;

    std::vector<RecordedRequest> requests() const;
    std::size_t connections_accepted() const;
    std::size_t connections_closed_by_client() const;
    std::uint64_t bytes_sent() const;

    // Wait until the count reaches n; false if that takes longer than a generous safety limit
    // (so a broken client fails the test instead of hanging it).
    bool wait_for_requests(std::size_t n) const;
    bool wait_for_closed_by_client(std::size_t n) const;
    // Until a send is blocked, right now, because the socket's buffer is full (the client is not
    // reading fast enough).
    bool wait_for_blocked_send() const;

  private:
    struct Connection;

    void serve(int fd, int stop_fd);
    bool answer(Connection& connection, const RecordedRequest& request, const MockReply& reply);
    template <class Predicate>
    bool wait_until(Predicate predicate) const;
    void note_closed_by_client();

    Handler handler_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    std::size_t accepted_ = 0;
    std::size_t closed_by_client_ = 0;
    std::atomic<std::uint64_t> sent_{0};
    std::size_t blocked_sends_ = 0;
    std::unique_ptr<ThreadedListener> listener_;  // last: its threads use the members above
};

// A loopback port on which nothing listens, nor can start listening: connecting is refused.
std::uint16_t refusing_port();

// A loopback listener whose backlog is full and which never accepts: further connection attempts
// get no answer at all, so a connect hangs until the client's own time-out.
class UnansweredListener {
  public:
    UnansweredListener();
    ~UnansweredListener();
    UnansweredListener(const UnansweredListener&) = delete;
    UnansweredListener& operator=(const UnansweredListener&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "") const;

  private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

}  // namespace quellbox::testing
