#include "http_client/name_resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quellbox::http {

using runtime::Task;

using runtime::Executor;

namespace asio = boost::asio;

namespace {

// The system's resolver (getaddrinfo).
std::expected<std::vector<std::string>, std::string> system_name_lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int code = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (code != 0)
        return std::unexpected(std::string("failed to lookup address information: ") + gai_strerror(code));
    std::vector<std::string> addresses;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw =
            entry->ai_family == AF_INET6
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr);
        if (!inet_ntop(entry->ai_family, raw, text, sizeof text)) continue;
        if (std::ranges::find(addresses, text) == addresses.end()) addresses.emplace_back(text);
    }
    freeaddrinfo(found);
    return addresses;
}

}  // namespace

struct NameResolver::Pending {
    struct Waiter {
        Waiter(std::uint64_t id, Executor executor, asio::any_completion_handler<void(Result)> handler)
            : id(id), executor(std::move(executor)), handler(std::move(handler)) {}
        // Spelled out: the erased handler looks copyable to the type traits, and a copy (also its
        // move assignment, which copies) wraps it in itself for ever. Waiters are therefore kept in
        // lists, which never assign them.
        Waiter(Waiter&&) noexcept = default;
        Waiter& operator=(Waiter&&) = delete;
        Waiter(const Waiter&) = delete;

        std::uint64_t id;
        Executor executor;
        asio::any_completion_handler<void(Result)> handler;

        void complete(Result result) && {
            asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        }
    };

    std::mutex mutex;
    // A name stays here from the start of its lookup to its end, also when no one waits any more: its
    // thread still runs.
    std::unordered_map<std::string, std::list<Waiter>> waiting;
    std::uint64_t next_id = 0;

    void cancel(const std::string& host, std::uint64_t id) {
        std::unique_lock lock(mutex);
        auto list = waiting.find(host);
        if (list == waiting.end()) return;
        auto waiter = std::ranges::find(list->second, id, &Waiter::id);
        if (waiter == list->second.end()) return;
        Waiter cancelled = std::move(*waiter);
        list->second.erase(waiter);
        lock.unlock();
        std::move(cancelled).complete(std::unexpected(std::string("name lookup cancelled")));
    }

    void finish(const std::string& host, Result result) {
        std::unique_lock lock(mutex);
        auto list = waiting.find(host);
        if (list == waiting.end()) return;
        std::list<Waiter> waiters = std::move(list->second);
        waiting.erase(list);
        lock.unlock();
        for (Waiter& waiter : waiters) std::move(waiter).complete(result);
    }
};

NameResolver::NameResolver(NameLookup lookup)
    : lookup_(lookup ? std::move(lookup) : NameLookup(system_name_lookup)),
      pending_(std::make_shared<Pending>()) {}

template <class Handler>
void NameResolver::start(std::string host, Handler&& handler) {
    // The executor is taken before type erasure: the erased handler's cannot be asked for it.
    Executor executor = asio::prefer(Executor(asio::get_associated_executor(handler)),
                                     asio::execution::outstanding_work.tracked);
    Pending::Waiter waiter(0, std::move(executor), std::forward<Handler>(handler));
    std::unique_lock lock(pending_->mutex);
    auto running = pending_->waiting.find(host);
    if (running == pending_->waiting.end() && pending_->waiting.size() >= kMaxLookups) {
        lock.unlock();
        std::move(waiter).complete(std::unexpected(std::string("too many name lookups at once")));
        return;
    }
    waiter.id = ++pending_->next_id;
    if (auto slot = waiter.handler.get_cancellation_slot(); slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Pending>(pending_), host, id = waiter.id](asio::cancellation_type) {
            if (auto pending = weak.lock()) pending->cancel(host, id);
        });
    }
    if (running != pending_->waiting.end()) {
        running->second.push_back(std::move(waiter));
        return;
    }
    pending_->waiting[host].push_back(std::move(waiter));
    lock.unlock();
    std::thread([pending = pending_, lookup = lookup_, host = std::move(host)] {
        auto found = lookup(host);
        Result result = std::unexpected(found ? std::string("no addresses found") : found.error());
        if (found) {
            Addresses addresses;
            for (const std::string& text : *found) {
                boost::system::error_code ec;
                auto address = asio::ip::make_address(text, ec);
                if (!ec) addresses.push_back(address);
            }
            if (!addresses.empty()) result = std::move(addresses);
        }
        pending->finish(host, std::move(result));
    }).detach();
}

Task<NameResolver::Result> NameResolver::resolve(std::string host) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) co_return Addresses{address};
    co_return co_await look_up(std::move(host));
}

Task<NameResolver::Result> NameResolver::look_up(std::string host) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [self = shared_from_this(), host = std::move(host)](auto handler) mutable {
            self->start(std::move(host), std::move(handler));
        },
        asio::use_awaitable);
}

}  // namespace quellbox::http
