#pragma once
// LocalModelHealth: whether the local LLM server is known to be down. A call whose connect failed
// (refused, unreachable, connect time-out) marks it down for the recheck time: calls in that time are
// not made at all, so a server that is down costs a request nothing instead of one failed connect.
// The first call after the recheck time goes out again; one that connects marks the server up.
// One log line under quellbox::llm when the server goes down, and one when it connects again.
//
// Shared by every call to the local model (classification and answers); lock-free, safe from any
// thread. Calls racing at the moment the state changes may each still go out once.

#include <atomic>
#include <chrono>
#include <string>

#include "error/http_failure.hpp"

namespace quellbox::llm {

class LocalModelHealth {
  public:
    using Clock = std::chrono::steady_clock;

    // A recheck time of zero remembers nothing: every call goes out.
    LocalModelHealth(std::string endpoint, std::chrono::milliseconds recheck_after);

    // Whether a call may go out at `now`: false while a failed connect is remembered.
    bool callable(Clock::time_point now = Clock::now()) const;
    // The outcome of a call that went out: its connect failed, or it reached the server.
    void connect_failed(const error::HttpFailure& failure, Clock::time_point now = Clock::now());
    void connected();

    // What a call that was not made reports: a connect failure naming the remembered state.
    error::HttpFailure skipped_call() const;

  private:
    std::string endpoint_;
    std::chrono::milliseconds recheck_after_;
    std::atomic<Clock::rep> down_until_;
    std::atomic<bool> down_{false};
};

}  // namespace quellbox::llm
