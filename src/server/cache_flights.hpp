#pragma once
// CacheFlights: cacheable answers on their way. Of identical cacheable requests in flight at once, the
// first leads (it calls the model server) and the others wait for its answer instead of calling too. A
// led answer stays here until the store has it, so that a request arriving in between is answered
// from here.
//
// Thread-safety: every member may be called from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "cache/cache_key.hpp"
#include "cache/cached_answer.hpp"
#include "runtime/cross_loop_event.hpp"

namespace quellbox::server {

struct CacheFlight {
    runtime::CrossLoopEvent landed;
    // Set before `landed`: the led answer, or null when the leader got none worth storing.
    std::shared_ptr<const cache::CachedAnswer> answer;
};

class CacheFlights {
  public:
    using Key = std::pair<cache::CacheKey, cache::AnswerKind>;

    struct Joined {
        std::shared_ptr<CacheFlight> flight;
        bool leader = false;
    };

    // The flight under key: a new one, led by the caller, when there is none.
    Joined join(const Key& key);
    // A new flight under key, led by the caller, in place of any there: the request wants a fresh
    // answer, and requests after it should get that one.
    std::shared_ptr<CacheFlight> take_over(const Key& key);
    // The answer of a flight under key that has landed with one.
    std::shared_ptr<const cache::CachedAnswer> landed_answer(const Key& key) const;
    // Lands the flight with its answer (or null) and wakes its waiters. A flight without an answer
    // leaves at once; one with an answer stays until leave() once the store has it.
    void land(const Key& key, const std::shared_ptr<CacheFlight>& flight,
              std::shared_ptr<const cache::CachedAnswer> answer);
    void leave(const Key& key, const std::shared_ptr<CacheFlight>& flight);

  private:
    mutable std::mutex mutex_;
    std::map<Key, std::shared_ptr<CacheFlight>> flights_;
};

}  // namespace quellbox::server
