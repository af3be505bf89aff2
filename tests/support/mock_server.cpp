#include "support/mock_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "support/byte_relay.hpp"

namespace quellbox::testing {
namespace {

// Long enough never to be reached by a working client; only a broken one makes a wait give up.
constexpr auto kSafetyLimit = std::chrono::seconds(60);
constexpr std::size_t kMaxHeadBytes = 1 << 20;

// Takes the cause from errno, so it has to be called before anything else can change that.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes from 0x80 up would be as plain char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view reason(unsigned status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

std::string url_for(std::uint16_t port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace

// read_request() stores field names in lower case, so `name` must be lower case too. The returned
// view points into this request and lives no longer than it.
std::optional<std::string_view> RecordedRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (field == name) return std::string_view(value);
    }
    return std::nullopt;
}

// In semaphore mode each read takes one from the counter, so each open() lets one gated piece
// pass, and openings made early are saved up. After two open() calls the next two gated pieces go
// through and the third waits.
Gate::Gate() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE)) {
    if (fd_ < 0) fail("eventfd");
}

Gate::~Gate() { ::close(fd_); }

void Gate::open() {
    std::uint64_t one = 1;
    if (::write(fd_, &one, sizeof one) != sizeof one) fail("write to gate");
}

MockReply MockReply::full(unsigned status, std::string body, HeaderList headers) {
    MockReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
}

MockReply MockReply::stream(std::vector<MockPiece> pieces, bool chunked, HeaderList headers) {
    MockReply reply;
    reply.kind = Kind::Stream;
    reply.pieces = std::move(pieces);
    reply.chunked = chunked;
    reply.headers = std::move(headers);
    return reply;
}

// The gate holds back only the pieces marked as gated; others are sent without asking it.
MockReply MockReply::gated_stream(std::shared_ptr<Gate> gate, std::vector<MockPiece> pieces, bool chunked) {
    MockReply reply = stream(std::move(pieces), chunked);
    reply.gate = std::move(gate);
    return reply;
}

// `body` is what the reply declares and `after` how much of it is sent. A body of 100 bytes with
// `after` 40 announces 100, delivers 40 and then resets the connection.
MockReply MockReply::reset(std::string body, std::size_t after) {
    MockReply reply;
    reply.kind = Kind::Reset;
    reply.body = std::move(body);
    reply.reset_after = after;
    return reply;
}

// The bytes are the entire answer, status line included; nothing is added to them.
MockReply MockReply::raw(std::string bytes) {
    MockReply reply;
    reply.kind = Kind::Raw;
    reply.body = std::move(bytes);
    return reply;
}

MockReply MockReply::hang() {
    MockReply reply;
    reply.kind = Kind::Hang;
    return reply;
}

// One accepted connection, served by its own thread.
struct MockServer::Connection {
    MockServer& server;
    int fd;
    int stop_fd;  // readable once the server stops
    std::size_t index;
    std::string input;  // received and not yet parsed
    bool closed_by_client = false;

    ~Connection() {
        if (fd >= 0) ::close(fd);
    }

    // Several paths can notice the same close, and the flag makes the connection count once.
    void client_closed() {
        if (closed_by_client) return;
        closed_by_client = true;
        server.note_closed_by_client();
    }

    // Waits for `events` on the socket alongside `other` (POLLIN), returning the socket's events, or
    // nothing when the server stops or `other` becomes readable first (then *other_ready is set).
    std::optional<short> wait(short events, int other = -1, bool* other_ready = nullptr,
                              int timeout_ms = -1) {
        pollfd fds[3] = {{fd, events, 0}, {stop_fd, POLLIN, 0}, {other, POLLIN, 0}};
        int count = other >= 0 ? 3 : 2;
        for (;;) {
            int ready = ::poll(fds, count, timeout_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) fail("poll");
            if (ready == 0) return short{0};
            if (fds[1].revents) return std::nullopt;
            if (count == 3 && fds[2].revents) {
                *other_ready = true;
                return std::nullopt;
            }
            return fds[0].revents;
        }
    }

    // Receives more bytes into input; false when the client closed or the server stops.
    bool receive() {
        if (!wait(POLLIN)) return false;
        char buffer[64 * 1024];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // A receive error is counted as a close by the client as well.
        if (got <= 0) {
            client_closed();
            return false;
        }
        input.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    // Makes sure input holds at least n bytes.
    bool need(std::size_t n) {
        // `n` counts from the start of input, not from the current position, so callers add their
        // offset.
        while (input.size() < n) {
            if (!receive()) return false;
        }
        return true;
    }

    // The position of the CRLF ending the line that starts at `from`, receiving as needed.
    std::optional<std::size_t> line_end(std::size_t from) {
        for (;;) {
            auto end = input.find("\r\n", from);
            if (end != std::string::npos) return end;
            if (input.size() > kMaxHeadBytes || !receive()) return std::nullopt;
        }
    }

    // Takes one request from the front of input, with its body, and leaves the bytes after it for
    // the next call. nullopt means that the client closed, the server is stopping, or the head
    // grew past its limit.
    std::optional<RecordedRequest> read_request() {
        std::size_t head_end;
        for (;;) {
            // Looks before receiving, because the previous read may already have brought in the
            // whole next request.
            head_end = input.find("\r\n\r\n");
            if (head_end != std::string::npos) break;
            if (input.size() > kMaxHeadBytes || !receive()) return std::nullopt;
        }
        RecordedRequest request;
        request.connection = index;
        // A view into input, which receiving more can reallocate, so all header work has to be
        // finished before the body is read.
        std::string_view head(input.data(), head_end);
        std::size_t line_break = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_break);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // position 4.
        std::size_t space = request_line.find(' ');
        std::size_t second = request_line.find(' ', space + 1);
        request.method = std::string(request_line.substr(0, space));
        request.target = std::string(request_line.substr(space + 1, second - space - 1));
        while (line_break != std::string_view::npos) {
            std::size_t start = line_break + 2;
            line_break = head.find("\r\n", start);
            std::string_view line =
                head.substr(start, line_break == std::string_view::npos ? head.npos : line_break - start);
            std::size_t colon = line.find(':');
            // A line without a colon is skipped rather than failing the request.
            if (colon == std::string_view::npos) continue;
            request.headers.emplace_back(lower(line.substr(0, colon)),
                                         std::string(trim(line.substr(colon + 1))));
        }
        std::size_t position = head_end + 4;

        // Chunked encoding takes precedence over Content-Length; with neither header the body
        // stays empty.
        auto encoding = request.header("transfer-encoding");
        if (encoding && lower(*encoding).find("chunked") != std::string::npos) {
            for (;;) {
                auto end = line_end(position);
                if (!end) return std::nullopt;
                // The size is hexadecimal and parsing stops at the first other character, so a
                // chunk extension is ignored: "1a;x" gives 26.
                std::size_t size = std::stoul(input.substr(position, *end - position), nullptr, 16);
                position = *end + 2;
                if (size == 0) {
                    // Trailers, up to the blank line.
                    for (;;) {
                        auto trailer_end = line_end(position);
                        if (!trailer_end) return std::nullopt;
                        // A line that ends where it starts is the blank one that closes the
                        // trailers. Trailer fields are passed over, not recorded.
                        bool blank = *trailer_end == position;
                        position = *trailer_end + 2;
                        if (blank) break;
                    }
                    break;
                }
                // The extra 2 is the CRLF after the data. For "5\r\nhello\r\n" the data starts at
                // offset 3 and the next chunk at 3 + 5 + 2 = 10.
                if (!need(position + size + 2)) return std::nullopt;
                request.body.append(input, position, size);
                position += size + 2;
            }
        } else if (auto length = request.header("content-length")) {
            std::size_t size = std::stoul(std::string(*length));
            if (!need(position + size)) return std::nullopt;
            request.body = input.substr(position, size);
            position += size;
        }
        input.erase(0, position);
        return request;
    }

    // Sends without blocking, so that a full socket buffer shows up as EAGAIN. The wait for room
    // can then be seen by tests and broken off by a stop, which a blocking send would not allow.
    bool send_all(std::string_view data) {
        while (!data.empty()) {
            ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) {
                // Counts what the kernel accepted, including heads and chunk framing, not what the
                // client has read.
                server.sent_ += static_cast<std::uint64_t>(sent);
                data.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                {
                    // Counted before the wait and announced, so that wait_for_blocked_send() can
                    // return while this thread is still stuck.
                    std::lock_guard lock(server.mutex_);
                    ++server.blocked_sends_;
                }
                server.changed_.notify_all();
                auto writable = wait(POLLOUT);
                {
                    // Taken back before the result is looked at, so the count is also right when
                    // the server stops.
                    std::lock_guard lock(server.mutex_);
                    --server.blocked_sends_;
                }
                if (!writable) return false;
                continue;
            }
            // What remains, such as EPIPE or ECONNRESET, is taken as the client having gone.
            client_closed();
            return false;
        }
        return true;
    }

    // Blocks until the client closes the connection or the server stops.
    void wait_for_close() {
        // POLLRDHUP reports the client's close even when unread bytes lie before it. A stop gives
        // nullopt and is not counted as a close.
        if (auto events = wait(POLLRDHUP)) client_closed();
    }

    // False when the connection ended while waiting.
    bool before_piece(const MockPiece& piece, const Gate* gate) {
        if (piece.delay.count() > 0) {
            pollfd stop{stop_fd, POLLIN, 0};
            if (::poll(&stop, 1, static_cast<int>(piece.delay.count())) != 0) return false;
        }
        if (!piece.gated || !gate) return true;
        bool opened = false;
        if (auto events = wait(POLLRDHUP, gate->fd(), &opened)) {
            client_closed();
            return false;
        }
        if (!opened) return false;
        std::uint64_t value;
        return ::read(gate->fd(), &value, sizeof value) == sizeof value;
    }

    void reset() {
        // Lingering for zero seconds makes close() send a RST instead of the usual FIN and discard
        // data not yet sent.
        linger option{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        ::close(fd);
        // Keeps the destructor from closing a number that another thread may have been given
        // since.
        fd = -1;
    }
};

MockServer::MockServer(Handler handler)
    : handler_(std::move(handler)),
      listener_(std::make_unique<ThreadedListener>([this](int fd, int stop_fd) { serve(fd, stop_fd); })) {}

MockServer::~MockServer() { listener_.reset(); }

std::uint16_t MockServer::port() const { return listener_->port(); }

std::string MockServer::url(std::string_view path) const { return url_for(port(), path); }

void MockServer::serve(int fd, int stop_fd) {
    // Counted as its thread starts: connections are numbered in the order their threads run.
    std::size_t index;
    {
        std::lock_guard lock(mutex_);
        index = accepted_++;
    }
    changed_.notify_all();
    Connection connection{*this, fd, stop_fd, index};
    for (;;) {
        auto request = connection.read_request();
        if (!request) return;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
        }
        changed_.notify_all();
        if (!answer(connection, *request, handler_(*request))) return;
    }
}

bool MockServer::answer(Connection& connection, const RecordedRequest& request, const MockReply& reply) {
    auto head = [&](std::string_view framing) {
        std::string text =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
        for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
        text += framing;
        text += "\r\n";
        return text;
    };
    auto connection_header = request.header("connection");
    bool keep_alive = !connection_header || lower(*connection_header) != "close";

    switch (reply.kind) {
        case MockReply::Kind::Full: {
            std::string framing = "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            if (!keep_alive) framing += "Connection: close\r\n";
            return connection.send_all(head(framing) + reply.body) && keep_alive;
        }
        case MockReply::Kind::Stream: {
            if (!connection.send_all(
                    head(reply.chunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n"))) {
                return false;
            }
            for (const MockPiece& piece : reply.pieces) {
                if (!connection.before_piece(piece, reply.gate.get())) return false;
                if (piece.data.empty()) continue;
                std::string framed;
                if (reply.chunked) {
                    char size[20];
                    std::snprintf(size, sizeof size, "%zx\r\n", piece.data.size());
                    framed = size + piece.data + "\r\n";
                }
                if (!connection.send_all(reply.chunked ? std::string_view(framed)
                                                       : std::string_view(piece.data))) {
                    return false;
                }
            }
            if (!reply.chunked) {
                ::shutdown(connection.fd, SHUT_WR);
                return false;
            }
            return connection.send_all("0\r\n\r\n") && keep_alive;
        }
        case MockReply::Kind::Reset: {
            std::string declared = "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            connection.send_all(head(declared) + reply.body.substr(0, reply.reset_after));
            connection.reset();
            return false;
        }
        case MockReply::Kind::Raw:
            connection.send_all(reply.body);
            ::shutdown(connection.fd, SHUT_WR);
            return false;
        case MockReply::Kind::Hang:
            connection.wait_for_close();
            return false;
    }
    return false;
}

void MockServer::note_closed_by_client() {
    {
        std::lock_guard lock(mutex_);
        ++closed_by_client_;
    }
    changed_.notify_all();
}

std::vector<RecordedRequest> MockServer::requests() const {
    std::lock_guard lock(mutex_);
    // A copy, since connection threads may append as soon as the lock is released.
    return requests_;
}

std::size_t MockServer::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::size_t MockServer::connections_closed_by_client() const {
    std::lock_guard lock(mutex_);
    return closed_by_client_;
}

std::uint64_t MockServer::bytes_sent() const { return sent_.load(); }

// The predicate runs with mutex_ held, so it reads the fields directly and must not call the
// accessors that lock. False means that the time limit passed first.
template <class Predicate>
bool MockServer::wait_until(Predicate predicate) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kSafetyLimit, predicate);
}

bool MockServer::wait_for_requests(std::size_t n) const {
    return wait_until([&] { return requests_.size() >= n; });
}

bool MockServer::wait_for_closed_by_client(std::size_t n) const {
    return wait_until([&] { return closed_by_client_ >= n; });
}

// Looks at the present, not the past: a send that was blocked and has since gone on does not
// count.
bool MockServer::wait_for_blocked_send() const {
    return wait_until([&] { return blocked_sends_ > 0; });
}

std::uint16_t refusing_port() {
    // A socket that is bound but never listens holds the port for the whole test run, so nobody else
    // can start listening on it, while the kernel refuses every connection to it.
    static const std::uint16_t port = [] {
        std::uint16_t bound = 0;
        bind_to_loopback(bound);
        return bound;
    }();
    return port;
}

UnansweredListener::UnansweredListener() {
    listener_ = bind_to_loopback(port_);
    // With a backlog of 0 one established connection fills the accept queue; from then on the
    // kernel drops every SYN for this port.
    if (::listen(listener_, 0) != 0) fail("listen");
    for (int i = 0; i < 3; ++i) {
        int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0) fail("socket");
        fillers_.push_back(filler);
        sockaddr_in address = loopback_address(port_);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (i == 0) {
            pollfd established{filler, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            if (::poll(&established, 1, 5000) != 1 ||
                ::getsockopt(filler, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                throw std::runtime_error("could not fill the backlog of the unanswered listener");
            }
        }
    }
}

UnansweredListener::~UnansweredListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
}

std::string UnansweredListener::url(std::string_view path) const { return url_for(port_, path); }

}  // namespace quellbox::testing
