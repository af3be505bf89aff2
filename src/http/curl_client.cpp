// OutboundClient on libcurl's multi-socket interface. One Driver per client owns the multi handle
// (and with it the connection pool); every call into the multi handle, and therefore every libcurl
// callback, runs on the driver's strand. A Transfer is one request: its easy handle belongs to the
// strand, while the buffered body, the head and the waiting coroutine sit behind the transfer's mutex
// so that the reader, running on its own executor, can take data without a round trip to the strand.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "error/io_failure.hpp"
#include "http/client.hpp"

namespace quellbox::http {
namespace {

namespace asio = boost::asio;

// Bytes libcurl reads from a connection at once; also the largest piece handed to on_write.
constexpr long kReadBufferBytes = 64 * 1024;
// Once this much body waits for its reader, the transfer stops reading from its connection. A few
// read buffers: pausing and resuming for every buffer would cost more than relaying it.
constexpr std::size_t kPauseThreshold = 4 * kReadBufferBytes;

using ChunkResult = std::expected<std::optional<std::string>, error::HttpFailure>;

class Driver;

// The one coroutine waiting on a transfer, with the work it keeps alive on its executor.
class Waiter {
public:
    // The executor is taken from the handler before type erasure: the erased one cannot post.
    template <class Handler>
    explicit Waiter(Handler&& handler)
        : executor_(asio::prefer(Executor(asio::get_associated_executor(handler)),
                                 asio::execution::outstanding_work.tracked)),
          handler_(std::forward<Handler>(handler)) {}

    // The slot of the type-erased handler: erasure puts a slot of its own in front of the original.
    asio::cancellation_slot cancellation_slot() const { return handler_.get_cancellation_slot(); }

    // Resumes the coroutine on its own executor, never inside the caller's stack.
    void complete(bool ok) && {
        asio::post(executor_, [handler = std::move(handler_), ok]() mutable { std::move(handler)(ok); });
    }

private:
    Executor executor_;
    asio::any_completion_handler<void(bool)> handler_;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    enum class Need { Head, Body };

    Transfer(std::shared_ptr<Driver> driver, OutboundRequest request);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    std::optional<error::HttpFailure> configure(const ClientSettings& settings);

    // Resolves with true once the need is met (or the transfer is over), false when cancelled.
    Task<bool> wait(Need need);
    // After wait(Need::Head): the answer's head, or why there is none.
    std::expected<std::pair<unsigned, Headers>, error::HttpFailure> take_head();
    Task<ChunkResult> next_chunk();
    // Stops the transfer if it still runs; its connection is then closed, not pooled.
    void abandon();

    // Driver side, on the strand.
    CURL* easy() const { return easy_; }
    void finish(CURLcode code);
    void release_easy();

private:
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_write(char* data, size_t size, size_t count, void* self);
    static int on_prereq(void* self, char*, char*, int, int);

    template <class Handler>
    void park(Handler&& handler, Need need);
    void cancel_wait(std::uint64_t id);
    bool ready(Need need) const {
        return finished_ || (need == Need::Head ? head_ready_ : !pending_.empty());
    }
    std::optional<ChunkResult> take_chunk();
    void accept_header(std::string_view line);
    size_t accept_body(const char* data, size_t size);
    std::optional<Waiter> take_waiter() { return std::exchange(waiter_, std::nullopt); }
    error::HttpFailure failure_for(CURLcode code) const;
    error::HttpFailure cancelled() const;

    std::shared_ptr<Driver> driver_;
    std::string url_;
    Headers request_headers_;
    std::string request_body_;  // libcurl sends straight from here
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    char error_buffer_[CURL_ERROR_SIZE] = {};
    Headers incoming_headers_;      // the header block being read; strand only
    bool request_started_ = false;  // strand only

    mutable std::mutex mutex_;
    bool head_ready_ = false;
    unsigned status_ = 0;
    Headers headers_;
    std::deque<std::string> pending_;  // handed out front first
    std::size_t pending_bytes_ = 0;
    bool paused_ = false;
    bool finished_ = false;
    std::optional<error::HttpFailure> failure_;
    std::optional<Waiter> waiter_;
    std::uint64_t waits_ = 0;
};

// Owns the multi handle and watches its sockets and its timer; see the file comment.
class Driver : public std::enable_shared_from_this<Driver> {
public:
    explicit Driver(const Executor& executor);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool valid() const { return multi_ != nullptr; }

    // Callable from any thread.
    void start(std::shared_ptr<Transfer> transfer);
    void resume(std::shared_ptr<Transfer> transfer);
    void abandon(std::shared_ptr<Transfer> transfer);

    std::atomic<std::size_t> buffered{0};

private:
    struct WatchedSocket : std::enable_shared_from_this<WatchedSocket> {
        WatchedSocket(asio::strand<Executor>& strand, curl_socket_t fd) : descriptor(strand), fd(fd) {}
        asio::posix::stream_descriptor descriptor;
        curl_socket_t fd;
        int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT
        bool reading = false;
        bool writing = false;
        bool removed = false;
    };

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    // Has libcurl's time-outs handled timeout_ms from now (0: at once; negative: none wanted).
    void schedule(long timeout_ms);

    WatchedSocket* watch(curl_socket_t fd);
    void forget(WatchedSocket& socket);
    void arm(const std::shared_ptr<WatchedSocket>& socket);
    void on_ready(const std::shared_ptr<WatchedSocket>& socket, int direction, boost::system::error_code ec);
    void act(curl_socket_t fd, int events);
    void collect_finished();
    void remove(Transfer& transfer);

    asio::strand<Executor> strand_;
    // When the timer fires next; max when it is not armed.
    std::chrono::steady_clock::time_point timer_deadline_ = std::chrono::steady_clock::time_point::max();
    asio::steady_timer timer_;
    CURLM* multi_ = nullptr;
    bool closing_ = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<WatchedSocket>> sockets_;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
};

// The reader's hold on a transfer. When it goes (the stream is destroyed, or post() ends without a
// stream), a transfer that is still running is abandoned.
class TransferLease {
public:
    explicit TransferLease(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
    TransferLease(TransferLease&&) = default;
    TransferLease& operator=(TransferLease&&) = delete;
    ~TransferLease() {
        if (transfer_) transfer_->abandon();
    }

    Transfer* operator->() const { return transfer_.get(); }

private:
    std::shared_ptr<Transfer> transfer_;
};

class CurlResponseStream final : public ResponseStream {
public:
    CurlResponseStream(TransferLease lease, unsigned status, Headers headers)
        : lease_(std::move(lease)), status_(status), headers_(std::move(headers)) {}

    unsigned status() const override { return status_; }
    const Headers& headers() const override { return headers_; }
    Task<ChunkResult> next_chunk() override { return lease_->next_chunk(); }
    Task<std::expected<std::string, error::HttpFailure>> read_all() override;

private:
    TransferLease lease_;
    unsigned status_;
    Headers headers_;
};

class CurlClient final : public OutboundClient {
public:
    CurlClient(std::shared_ptr<Driver> driver, ClientSettings settings)
        : driver_(std::move(driver)), settings_(settings) {}

    Task<std::expected<std::unique_ptr<ResponseStream>, error::HttpFailure>> post(
        OutboundRequest request) override;
    std::size_t buffered_bytes() const override { return driver_->buffered.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<Driver> driver_;
    ClientSettings settings_;
};

// ---- Transfer ----

Transfer::Transfer(std::shared_ptr<Driver> driver, OutboundRequest request)
    : driver_(std::move(driver)),
      url_(std::move(request.url)),
      request_headers_(std::move(request.headers)),
      request_body_(std::move(request.body)) {}

Transfer::~Transfer() {
    release_easy();
    driver_->buffered.fetch_sub(pending_bytes_, std::memory_order_relaxed);
}

void Transfer::release_easy() {
    if (easy_) curl_easy_cleanup(easy_);
    easy_ = nullptr;
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
}

std::optional<error::HttpFailure> Transfer::configure(const ClientSettings& settings) {
    easy_ = curl_easy_init();
    if (!easy_) return failure_for(CURLE_FAILED_INIT);

    bool has_content_type = false;
    for (const Header& field : request_headers_.fields()) {
        has_content_type = has_content_type || iequals(field.name, "content-type");
        // "name;" is libcurl's spelling of a header with an empty value.
        std::string line = field.value.empty() ? field.name + ";" : field.name + ": " + field.value;
        header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // Without these, libcurl would add a form content type of its own and make large bodies wait
    // for "100 Continue".
    if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
    header_list_ = curl_slist_append(header_list_, "Expect:");
    if (!header_list_) return failure_for(CURLE_OUT_OF_MEMORY);

    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_ERRORBUFFER, error_buffer_);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTPHEADER, header_list_);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
    set(CURLOPT_POSTFIELDS, request_body_.data());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, kReadBufferBytes);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_connection_timeout.count()));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive_interval.count()));
    set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive_interval.count()));
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    set(CURLOPT_PREREQDATA, static_cast<void*>(this));
    if (code != CURLE_OK) return failure_for(code);
    return std::nullopt;
}

Task<bool> Transfer::wait(Need need) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [self = shared_from_this(), need](auto handler) { self->park(std::move(handler), need); },
        asio::use_awaitable);
}

template <class Handler>
void Transfer::park(Handler&& handler, Need need) {
    Waiter waiter(std::forward<Handler>(handler));
    std::unique_lock lock(mutex_);
    if (ready(need)) {
        lock.unlock();
        std::move(waiter).complete(true);
        return;
    }
    std::uint64_t id = ++waits_;
    // Assigned under the lock so that the slot is not touched after the wait may have completed; a
    // late cancellation finds another id (or none) and does nothing.
    if (auto slot = waiter.cancellation_slot(); slot.is_connected()) {
        slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
            if (auto self = weak.lock()) self->cancel_wait(id);
        });
    }
    waiter_.emplace(std::move(waiter));
}

void Transfer::cancel_wait(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    if (id != waits_ || !waiter_) return;
    auto waiter = take_waiter();
    lock.unlock();
    std::move(*waiter).complete(false);
}

void Transfer::abandon() { driver_->abandon(shared_from_this()); }

std::expected<std::pair<unsigned, Headers>, error::HttpFailure> Transfer::take_head() {
    std::lock_guard lock(mutex_);
    if (!head_ready_) return std::unexpected(failure_ ? *failure_ : cancelled());
    return std::pair{status_, std::move(headers_)};
}

std::optional<ChunkResult> Transfer::take_chunk() {
    std::unique_lock lock(mutex_);
    if (!pending_.empty()) {
        std::string chunk = std::move(pending_.front());
        pending_.pop_front();
        pending_bytes_ -= chunk.size();
        driver_->buffered.fetch_sub(chunk.size(), std::memory_order_relaxed);
        // Resuming at half the threshold, not at every piece, spares a pause for every piece.
        bool resume = paused_ && pending_bytes_ < kPauseThreshold / 2;
        if (resume) paused_ = false;
        lock.unlock();
        if (resume) driver_->resume(shared_from_this());
        return ChunkResult(std::move(chunk));
    }
    if (finished_) {
        if (failure_) return ChunkResult(std::unexpected(*failure_));
        return ChunkResult(std::nullopt);
    }
    return std::nullopt;
}

Task<ChunkResult> Transfer::next_chunk() {
    auto self = shared_from_this();
    for (;;) {
        if (auto result = take_chunk()) co_return std::move(*result);
        if (!co_await wait(Need::Body)) co_return std::unexpected(cancelled());
    }
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    static_cast<Transfer*>(self)->accept_header(line);
    return size * count;
}

void Transfer::accept_header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        incoming_headers_ = Headers();
        return;
    }
    if (!line.empty()) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        incoming_headers_.add(std::string(line.substr(0, colon)), std::string(value));
        return;
    }
    // The end of a header block: an interim (1xx) answer is followed by the real one; trailers
    // after the body also end in a blank line and are ignored.
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return;
    std::unique_lock lock(mutex_);
    if (head_ready_) return;
    head_ready_ = true;
    status_ = static_cast<unsigned>(code);
    headers_ = std::move(incoming_headers_);
    auto waiter = take_waiter();
    lock.unlock();
    if (waiter) std::move(*waiter).complete(true);
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->accept_body(data, size * count);
}

size_t Transfer::accept_body(const char* data, size_t size) {
    std::unique_lock lock(mutex_);
    if (pending_bytes_ >= kPauseThreshold) {
        // libcurl keeps this piece and offers it again after curl_easy_pause(CURLPAUSE_CONT).
        paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // libcurl hands over at most 16 KiB at a time. These pieces are gathered into buffers of a read's
    // size, each allocated once, so that a busy transfer yields few, large chunks and no byte is
    // copied twice.
    if (pending_.empty() || pending_.back().capacity() - pending_.back().size() < size) {
        pending_.emplace_back().reserve(std::max(size, static_cast<size_t>(kReadBufferBytes)));
    }
    pending_.back().append(data, size);
    pending_bytes_ += size;
    driver_->buffered.fetch_add(size, std::memory_order_relaxed);
    auto waiter = take_waiter();
    lock.unlock();
    if (waiter) std::move(*waiter).complete(true);
    return size;
}

int Transfer::on_prereq(void* self, char*, char*, int, int) {
    static_cast<Transfer*>(self)->request_started_ = true;
    return CURL_PREREQFUNC_OK;
}

void Transfer::finish(CURLcode code) {
    std::optional<error::HttpFailure> failure;
    if (code != CURLE_OK) failure = failure_for(code);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    std::unique_lock lock(mutex_);
    finished_ = true;
    failure_ = std::move(failure);
    if (!head_ready_ && !failure_) {
        // A complete answer whose head never ended in a blank line (a bare status line).
        head_ready_ = true;
        status_ = static_cast<unsigned>(status);
        headers_ = std::move(incoming_headers_);
    }
    auto waiter = take_waiter();
    lock.unlock();
    if (waiter) std::move(*waiter).complete(true);
}

error::HttpFailure Transfer::failure_for(CURLcode code) const {
    error::HttpFailure failure;
    failure.url = url_;
    failure.causes.emplace_back(error_buffer_[0] ? error_buffer_ : curl_easy_strerror(code));
    long os_error = 0;
    if (easy_ && curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
        failure.causes.push_back(error::IoFailure::from_errno(static_cast<int>(os_error)).message);
    }
    failure.timeout = code == CURLE_OPERATION_TIMEDOUT;

    bool head_ready;
    {
        std::lock_guard lock(mutex_);
        head_ready = head_ready_;
    }
    if (head_ready) {
        failure.decode = code == CURLE_BAD_CONTENT_ENCODING;
        failure.body = !failure.decode;
        failure.message =
            failure.decode ? "error decoding response body" : "error reading a body from connection";
        return failure;
    }
    failure.message = "error sending request for url (" + url_ + ")";
    bool usage_error = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
                       code == CURLE_FAILED_INIT || code == CURLE_OUT_OF_MEMORY ||
                       code == CURLE_BAD_FUNCTION_ARGUMENT || code == CURLE_UNKNOWN_OPTION;
    // Whatever failed before the request could go out on an established (and, for https,
    // negotiated) connection was a failure to connect.
    failure.connect = !request_started_ && !usage_error;
    failure.body = request_started_ && (code == CURLE_SEND_ERROR || code == CURLE_SEND_FAIL_REWIND);
    return failure;
}

error::HttpFailure Transfer::cancelled() const {
    error::HttpFailure failure;
    failure.url = url_;
    failure.message = "request cancelled for url (" + url_ + ")";
    return failure;
}

// ---- Driver ----

Driver::Driver(const Executor& executor) : strand_(asio::make_strand(executor)), timer_(strand_) {
    multi_ = curl_multi_init();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
}

Driver::~Driver() {
    // Nothing else refers to the driver any more, so touching the multi handle here cannot race the
    // strand. Closing the pooled connections reports their sockets through on_socket.
    closing_ = true;
    if (multi_) curl_multi_cleanup(multi_);
    for (auto& [fd, socket] : sockets_) forget(*socket);
}

void Driver::start(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer)]() mutable {
        CURLMcode code = curl_multi_add_handle(self->multi_, transfer->easy());
        if (code != CURLM_OK) {
            transfer->finish(CURLE_FAILED_INIT);
            return;
        }
        Transfer* key = transfer.get();
        self->active_.emplace(key, std::move(transfer));
    });
}

void Driver::resume(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer)] {
        if (!self->active_.contains(transfer.get())) return;
        curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
        self->collect_finished();
    });
}

void Driver::abandon(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer)] {
        if (self->active_.contains(transfer.get())) self->remove(*transfer);
    });
}

void Driver::remove(Transfer& transfer) {
    // Removing an unfinished transfer makes libcurl close its connection rather than pool it.
    curl_multi_remove_handle(multi_, transfer.easy());
    transfer.release_easy();
    active_.erase(&transfer);
}

int Driver::on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void* socket_ptr) {
    auto* self = static_cast<Driver*>(self_ptr);
    auto* socket = static_cast<WatchedSocket*>(socket_ptr);
    if (what == CURL_POLL_REMOVE) {
        if (socket) self->forget(*socket);
        return 0;
    }
    if (self->closing_) return 0;
    if (!socket) socket = self->watch(fd);
    if (!socket) return -1;
    socket->wanted = what;
    self->arm(socket->shared_from_this());
    return 0;
}

Driver::WatchedSocket* Driver::watch(curl_socket_t fd) {
    // An entry left for this number belongs to a socket that was closed without notice; its number
    // has been reused.
    if (auto stale = sockets_.find(fd); stale != sockets_.end()) forget(*stale->second);
    auto socket = std::make_shared<WatchedSocket>(strand_, fd);
    boost::system::error_code ec;
    socket->descriptor.assign(fd, ec);
    if (ec) return nullptr;
    curl_multi_assign(multi_, fd, socket.get());
    return sockets_.emplace(fd, std::move(socket)).first->second.get();
}

void Driver::forget(WatchedSocket& socket) {
    // libcurl owns and closes the descriptor; asio only stops watching it.
    socket.removed = true;
    socket.descriptor.release();
    if (!closing_) {
        auto found = sockets_.find(socket.fd);
        if (found != sockets_.end() && found->second.get() == &socket) sockets_.erase(found);
    }
}

void Driver::arm(const std::shared_ptr<WatchedSocket>& socket) {
    auto watch_for = [&](asio::posix::descriptor_base::wait_type type, int direction) {
        socket->descriptor.async_wait(
            type, [weak = weak_from_this(), socket, direction](boost::system::error_code ec) {
                if (auto self = weak.lock()) self->on_ready(socket, direction, ec);
            });
    };
    if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
        socket->reading = true;
        watch_for(asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    }
    if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
        socket->writing = true;
        watch_for(asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }
}

void Driver::on_ready(const std::shared_ptr<WatchedSocket>& socket, int direction,
                      boost::system::error_code ec) {
    bool reading = direction == CURL_CSELECT_IN;
    (reading ? socket->reading : socket->writing) = false;
    if (socket->removed || ec == asio::error::operation_aborted) return;
    // The wait may have outlived libcurl's interest in this direction.
    if (!(socket->wanted & (reading ? CURL_POLL_IN : CURL_POLL_OUT))) return;
    act(socket->fd, ec ? CURL_CSELECT_ERR : direction);
    if (!socket->removed) arm(socket);
}

int Driver::on_timer(CURLM*, long timeout_ms, void* self_ptr) {
    auto* self = static_cast<Driver*>(self_ptr);
    if (!self->closing_) self->schedule(timeout_ms);
    return 0;
}

void Driver::schedule(long timeout_ms) {
    if (timeout_ms < 0) return;
    // libcurl must not be re-entered from its callback, so even "now" is a posted action; it costs no
    // system call, unlike moving the timer.
    if (timeout_ms == 0) {
        asio::post(strand_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return;
    }
    // libcurl asks for a new time-out after nearly every action. Moving the timer is a system call, so
    // it only ever moves earlier. libcurl reports a time-out only when it changes, so when the timer
    // fires the next one is asked for, whatever was skipped meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (deadline >= timer_deadline_) return;
    timer_deadline_ = deadline;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        self->timer_deadline_ = std::chrono::steady_clock::time_point::max();
        self->act(CURL_SOCKET_TIMEOUT, 0);
        long next = -1;
        if (self->timer_deadline_ == std::chrono::steady_clock::time_point::max() &&
            curl_multi_timeout(self->multi_, &next) == CURLM_OK) {
            self->schedule(next);
        }
    });
}

void Driver::act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collect_finished();
}

void Driver::collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURLcode code = message->data.result;
        void* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        auto found = active_.find(static_cast<Transfer*>(transfer));
        if (found == active_.end()) continue;
        std::shared_ptr<Transfer> finished = found->second;
        finished->finish(code);
        remove(*finished);
    }
}

// ---- Streams and the client ----

Task<std::expected<std::string, error::HttpFailure>> CurlResponseStream::read_all() {
    std::string body;
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return body;
        if (body.empty()) {
            body = std::move(**chunk);
        } else {
            body += **chunk;
        }
    }
}

Task<std::expected<std::unique_ptr<ResponseStream>, error::HttpFailure>> CurlClient::post(
    OutboundRequest request) {
    auto transfer = std::make_shared<Transfer>(driver_, std::move(request));
    if (auto failure = transfer->configure(settings_)) co_return std::unexpected(std::move(*failure));
    TransferLease lease(transfer);
    driver_->start(std::move(transfer));
    co_await lease->wait(Transfer::Need::Head);
    auto head = lease->take_head();
    if (!head) co_return std::unexpected(std::move(head.error()));
    co_return std::make_unique<CurlResponseStream>(std::move(lease), head->first, std::move(head->second));
}

}  // namespace

std::expected<std::shared_ptr<OutboundClient>, std::string> OutboundClient::create(Executor executor,
                                                                                   ClientSettings settings) {
    static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global_init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global_init)));
    auto driver = std::make_shared<Driver>(executor);
    if (!driver->valid()) return std::unexpected(std::string("failed to create libcurl's multi handle"));
    return std::make_shared<CurlClient>(std::move(driver), settings);
}

}  // namespace quellbox::http
