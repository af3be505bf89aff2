#include "llm/local_model_health.hpp"

#include <fmt/format.h>

#include "http_client/url.hpp"
#include "log/log.hpp"

namespace quellbox::llm {

// Starting from the earliest time point lets the first call out at once.
LocalModelHealth::LocalModelHealth(std::string endpoint, std::chrono::milliseconds recheck_after)
    : endpoint_(std::move(endpoint)),
      recheck_after_(recheck_after),
      down_until_(Clock::time_point::min().time_since_epoch().count()) {}

bool LocalModelHealth::callable(Clock::time_point now) const {
    return now.time_since_epoch().count() >= down_until_.load(std::memory_order_relaxed);
}

void LocalModelHealth::connect_failed(const error::HttpFailure& failure, Clock::time_point now) {
    down_until_.store((now + recheck_after_).time_since_epoch().count(), std::memory_order_relaxed);
    if (!down_.exchange(true, std::memory_order_relaxed)) {
        log::get(log::kLlm).warn(
            "Local LLM at {} is down ({}); not called again for {}ms after each failed connect",
            http::redacted_url(endpoint_), failure.message, recheck_after_.count());
    }
}

void LocalModelHealth::connected() {
    // A plain load first: the exchange, which writes, only when the server was down.
    if (down_.load(std::memory_order_relaxed) && down_.exchange(false, std::memory_order_relaxed)) {
        log::get(log::kLlm).info("Local LLM at {} is back", http::redacted_url(endpoint_));
    }
}

error::HttpFailure LocalModelHealth::skipped_call() const {
    return error::HttpFailure{
        .message =
            fmt::format("not called: its last connect failed less than {}ms ago", recheck_after_.count()),
        .connect = true,
        .url = endpoint_,
    };
}

}  // namespace quellbox::llm
