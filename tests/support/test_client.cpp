/*
 * Turns the byte stream of one socket into parsed answers. fill appends received bytes to in_,
 * read_head cuts the next head off its front and picks the framing, and decode_body moves the
 * bytes which that framing allows into current_. What then remains in in_ belongs to the next
 * answer, which keeps pipelined answers apart. An answer's body has to be read to its end before
 * the next read_head, or its remaining bytes would be parsed as a head.
 */
#include "support/test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace quellbox::testing {

namespace {

// Applies to each single recv or send, so the wait starts afresh whenever bytes move.
constexpr int kGuardSeconds = 30;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Lowers the field names but not `name`, which must therefore be given in lower case.
bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& field) { return lower(field.first) == name; });
}

}  // namespace

std::optional<std::string> ClientResponse::header(std::string_view name) const {
    for (const auto& [field_name, value] : headers) {
        if (field_name == name) return value;
    }
    return std::nullopt;
}

// Does not throw: after a failure fd_ keeps its -1, which is what connected() tests.
TestClient::TestClient(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const timeval guard{kGuardSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    // Without this, small pieces sent one after another could be held back and merged by the
    // kernel.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

TestClient::~TestClient() { close(); }

// Taking the descriptor leaves -1 behind, so the destructor of the moved-from client closes
// nothing.
TestClient::TestClient(TestClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      in_(std::move(other.in_)),
      pending_methods_(std::move(other.pending_methods_)),
      current_(std::move(other.current_)),
      body_done_(other.body_done_),
      framing_(other.framing_),
      remaining_(other.remaining_),
      chunk_crlf_pending_(other.chunk_crlf_pending_),
      in_trailers_(other.in_trailers_) {}

bool TestClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error return instead of a SIGPIPE that would end the test
        // process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool TestClient::send(const ClientRequest& request) {
    std::string bytes = request.method + " " + request.target + " " + request.version + "\r\n";
    for (const auto& [name, value] : request.headers) bytes += name + ": " + value + "\r\n";
    // A POST with an empty body still announces "content-length: 0"; a GET without a body
    // announces nothing.
    if ((!request.body.empty() || request.method == "POST") &&
        !has_header(request.headers, "content-length") && !has_header(request.headers, "transfer-encoding")) {
        bytes += "content-length: " + std::to_string(request.body.size()) + "\r\n";
    }
    bytes += "\r\n";
    bytes += request.body;
    // Queued in sending order, since answers come back in that order. Raw bytes sent through the
    // other overload queue nothing, so the answer to a raw HEAD is framed as if a body followed.
    pending_methods_.push_back(request.method);
    return send(bytes);
}

std::optional<ClientResponse> TestClient::exchange(const ClientRequest& request) {
    if (!send(request)) return std::nullopt;
    return read_response();
}

std::optional<ClientResponse> TestClient::read_response() {
    if (!read_head()) return std::nullopt;
    return finish_body();
}

std::optional<ClientResponse> TestClient::read_head() {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
    }
    // The head keeps the line end of its last header, so the search in the header loop finds one
    // for each line. For "HTTP/1.1 200 OK\r\na: b\r\n\r\n" end is 21: 23 bytes are kept as head
    // and 25 leave in_.
    const std::string head = in_.substr(0, end + 2);
    in_.erase(0, end + 4);

    current_ = ClientResponse{};
    const std::size_t line_end = head.find("\r\n");
    const std::string_view status_line(head.data(), line_end);
    const std::size_t space = status_line.find(' ');
    if (!status_line.starts_with("HTTP/1.") || space == std::string_view::npos) return std::nullopt;
    const std::string_view code = status_line.substr(space + 1, 3);
    if (std::from_chars(code.data(), code.data() + code.size(), current_.status).ec != std::errc())
        return std::nullopt;

    for (std::size_t start = line_end + 2; start < head.size();) {
        const std::size_t stop = head.find("\r\n", start);
        const std::string_view line(head.data() + start, stop - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        current_.headers.emplace_back(lower(line.substr(0, colon)),
                                      std::string(trim(line.substr(colon + 1))));
        start = stop + 2;
    }

    // An interim answer leaves the method queued, because the final answer to the same request is
    // still to come: a 100 followed by a 200 removes one entry.
    const bool interim = current_.status < 200;
    bool head_request = false;
    if (!interim && !pending_methods_.empty()) {
        head_request = pending_methods_.front() == "HEAD";
        pending_methods_.pop_front();
    }
    body_done_ = false;
    chunk_crlf_pending_ = false;
    in_trailers_ = false;
    const auto length = current_.header("content-length");
    const auto encoding = current_.header("transfer-encoding");
    // These answers have no body whatever their headers say; an answer to HEAD may well carry a
    // content-length. Chunked is tested before the length because it takes precedence when both
    // are present.
    if (interim || head_request || current_.status == 204 || current_.status == 304) {
        end_body(true);
    } else if (encoding && lower(*encoding).find("chunked") != std::string::npos) {
        framing_ = Framing::Chunked;
        remaining_ = 0;
    } else if (length) {
        framing_ = Framing::Length;
        remaining_ = std::stoul(*length);
    } else {
        framing_ = Framing::UntilClose;
    }
    // Body bytes often arrive together with the head, so the returned copy may already hold some
    // or all of the body. A content-length of 0 is completed here without another receive.
    decode_body();
    return current_;
}

const std::string& TestClient::read_body(std::size_t size) {
    // Bytes may already wait in in_, for instance from wait_closed; they are used before blocking
    // on the socket.
    decode_body();
    while (!body_done_ && current_.body.size() < size) {
        if (!fill()) {
            // Running out of bytes leaves a counted or chunked body incomplete; only a body
            // without either framing can end like this.
            end_body(framing_ == Framing::UntilClose);
            break;
        }
        decode_body();
    }
    return current_.body;
}

ClientResponse TestClient::finish_body() {
    // No body reaches this size, so the loop runs until the body ends or breaks off.
    read_body(std::string::npos);
    return current_;
}

void TestClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool TestClient::wait_closed() {
    char chunk[16 * 1024];
    for (;;) {
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got > 0) {
            in_.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // A reset counts as closed too. An expired guard time arrives as another errno and gives
        // false.
        return got == 0 || errno == ECONNRESET;
    }
}

void TestClient::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool TestClient::fill() {
    char chunk[16 * 1024];
    for (;;) {
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        in_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

// Consumes as much of in_ as it can and returns when it needs more; the members hold the position,
// so a body may be split at any byte. For "5\r\nhello\r\n0\r\n\r\n" remaining_ becomes 5, "hello"
// is moved, its line end is dropped, the 0 switches to trailers and the empty line completes the
// body. Had only "hel" arrived, remaining_ would stand at 2.
void TestClient::decode_body() {
    while (!body_done_) {
        switch (framing_) {
            case Framing::UntilClose:
                current_.body += in_;
                in_.clear();
                return;
            case Framing::Length: {
                const std::size_t take = std::min(remaining_, in_.size());
                current_.body.append(in_, 0, take);
                in_.erase(0, take);
                remaining_ -= take;
                if (remaining_ > 0) return;
                end_body(true);
                break;
            }
            case Framing::Chunked: {
                if (remaining_ > 0) {
                    const std::size_t take = std::min(remaining_, in_.size());
                    current_.body.append(in_, 0, take);
                    in_.erase(0, take);
                    remaining_ -= take;
                    if (remaining_ > 0) return;
                    chunk_crlf_pending_ = true;
                }
                if (chunk_crlf_pending_) {
                    // A lone "\r" cannot be judged yet, so both bytes are awaited.
                    if (in_.size() < 2) return;
                    if (!in_.starts_with("\r\n")) return end_body(false);
                    in_.erase(0, 2);
                    chunk_crlf_pending_ = false;
                }
                const std::size_t line_end = in_.find("\r\n");
                if (line_end == std::string::npos) return;
                const std::string line = in_.substr(0, line_end);
                in_.erase(0, line_end + 2);
                if (in_trailers_) {
                    // Trailer fields are dropped; the empty line after them ends the body.
                    if (line.empty()) end_body(true);
                    break;
                }
                std::size_t size = 0;
                // A chunk extension is cut off: "1a;x=1" leaves "1a", a size of 26. The digits
                // must be used up entirely, so "5x" breaks the body off.
                const std::string_view digits = std::string_view(line).substr(0, line.find(';'));
                const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
                if (digits.empty() || parsed.ec != std::errc() ||
                    parsed.ptr != digits.data() + digits.size()) {
                    return end_body(false);
                }
                if (size == 0) {
                    in_trailers_ = true;
                } else {
                    remaining_ = size;
                }
                break;
            }
        }
    }
}

void TestClient::end_body(bool complete) {
    current_.complete = complete;
    body_done_ = true;
}

}  // namespace quellbox::testing
