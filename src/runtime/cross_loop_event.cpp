#include "runtime/cross_loop_event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

namespace quellbox::runtime {

namespace asio = boost::asio;

// Each waiter parks on a timer of its own loop that never expires; set() posts the timer's cancel to
// that loop, since a timer may only be touched from the thread that runs it.
struct CrossLoopEvent::State {
    std::mutex mutex;
    bool is_set = false;
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

CrossLoopEvent::CrossLoopEvent() : state_(std::make_shared<State>()) {}

CrossLoopEvent::~CrossLoopEvent() = default;

Task<bool> CrossLoopEvent::wait() {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(state_->mutex);
        if (state_->is_set) co_return true;
        state_->waiters.push_back(timer);
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state_->mutex);
    std::erase(state_->waiters, timer);
    co_return state_->is_set;
}

void CrossLoopEvent::set() {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        state_->is_set = true;
        waiters.swap(state_->waiters);
    }
    for (auto& timer : waiters) {
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
}

}  // namespace quellbox::runtime
