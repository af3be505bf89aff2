#pragma once
// Waiting for a proxy's response cache: answers are stored off the request's path, so a test that
// needs one stored before its next request waits for the proxy's own count of them.

#include <chrono>
#include <cstdint>
#include <thread>

#include "server/exposition_parser.hpp"
#include "support/test_client.hpp"

namespace quellbox::testing {

// True once the proxy on `port` has stored `n` answers; false after 20 s.
inline bool wait_for_stored_answers(std::uint16_t port, double n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        TestClient client(port);
        auto response = client.exchange({.method = "GET", .target = "/metrics"});
        auto parsed = parse_exposition(response ? response->body : "");
        if (parsed && parsed->value("quellbox_cache_stored_total") >= n) return true;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace quellbox::testing
