#pragma once
// NameResolver: looks up host names for the outbound client without ever blocking an event loop. Each
// name is looked up on a thread of its own, so a lookup that hangs delays only the calls that need
// that name; calls that ask for a name already being looked up wait for that lookup instead of
// starting another, so a hung name holds one thread, however often it is asked for, also after every
// caller gave up on it. At most kMaxLookups names are looked up at once; asking for yet another fails at
// once. A wait can be cancelled (the caller's connect time-out): it then ends at once, while the lookup
// runs on and its answer goes to whoever still waits. Numeric addresses are answered without a lookup.
//
// Thread-safe; one instance is shared by all the loops of a client and must outlive no waiter (waiters
// hold it through shared ownership).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/task.hpp"

// Declared only: users that look at the addresses include <boost/asio/ip/address.hpp>, so that the
// client's header, which names the lookup, stays free of Asio's networking headers.
namespace boost::asio::ip {
class address;
}

namespace quellbox::http {

// Looks a host name up, blocking; returns its addresses as text, or the resolver's message.
using NameLookup =
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;

class NameResolver : public std::enable_shared_from_this<NameResolver> {
  public:
    using Addresses = std::vector<boost::asio::ip::address>;
    using Result = std::expected<Addresses, std::string>;

    // Lookups (threads) running at once, at most. A proxy calls few hosts; more than this many names
    // hanging at once means the resolver is stuck, and more threads would not help.
    static constexpr std::size_t kMaxLookups = 16;

    explicit NameResolver(NameLookup lookup);

    // The host's addresses, or the resolver's message. Cancellable (per operation).
    runtime::Task<Result> resolve(std::string host);

  private:
    struct Pending;
    // Not a coroutine: the initiation must not be built inside one (g++ 12 mishandles that).
    runtime::Task<Result> look_up(std::string host);
    template <class Handler>
    void start(std::string host, Handler&& handler);

    NameLookup lookup_;
    std::shared_ptr<Pending> pending_;
};

}  // namespace quellbox::http
