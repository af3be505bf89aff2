#pragma once
// A running proxy between a test client and two mock model servers (upstream and local LLM), with
// helpers to post chat requests and read the counters. ProxyFixture runs the proxy inside the test's
// process; BinaryProxyFixture runs the real binary, for what only the whole process shows.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/in_process_proxy.hpp"
#include "support/mock_server.hpp"
#include "support/proxy_process.hpp"
#include "support/test_client.hpp"

namespace quellbox::testing {

inline const std::string kLocalModel = "local-model";

// Proxy: InProcessProxy or ProxyProcess.
template <class Proxy>
class ProxyFixtureOn : public ::testing::Test {
  protected:
    // Answers of the mocks; tests replace them before sending.
    void upstream_replies(MockServer::Handler handler) {
        std::lock_guard lock(mutex_);
        upstream_handler_ = std::move(handler);
    }
    void local_replies(MockServer::Handler handler) {
        std::lock_guard lock(mutex_);
        local_handler_ = std::move(handler);
    }

    // Starts the proxy; options' URLs default to the two mocks.
    void start(ProxyOptions options = {}) {
        if (options.upstream_url == ProxyOptions{}.upstream_url) options.upstream_url = upstream_.url("/v1");
        if (options.llm_endpoint == ProxyOptions{}.llm_endpoint) {
            options.llm_endpoint = local_.url("/v1/chat/completions");
        }
        // The proxy a test started before goes first: two proxies of one process would share its loggers.
        proxy_.reset();
        proxy_ = std::make_unique<Proxy>(std::move(options));
        ASSERT_TRUE(proxy_->ready()) << "the proxy did not start";
    }

    ClientResponse post_chat(const std::string& body,
                             HeaderList headers = {{"content-type", "application/json"}}) {
        TestClient client(proxy_->port());
        auto response = client.exchange(
            {.method = "POST", .target = "/v1/chat/completions", .headers = headers, .body = body});
        EXPECT_TRUE(response.has_value());
        return response.value_or(ClientResponse{});
    }

    boost::json::value stats() {
        TestClient client(proxy_->port());
        auto response = client.exchange({.method = "GET", .target = "/stats"});
        EXPECT_TRUE(response && response->status == 200);
        return boost::json::parse(response ? response->body : "{}");
    }

    // A counter of /stats: section.name, or a top-level member when name is empty.
    std::uint64_t counter(std::string_view section, std::string_view name) {
        boost::json::value s = stats();
        const boost::json::value& value = name.empty() ? s.at(section) : s.at(section).at(name);
        return boost::json::value_to<std::uint64_t>(value);
    }

    // The seconds of the first log line that holds `text` followed by "elapsed=<seconds>s", waiting for
    // that line; -1 when none came. The whole line goes to `line` when given. Tests bound these figures
    // loosely (a refused call well under the connect time-out, a timed-out one at least its time-out),
    // since a loaded machine stretches every one of them.
    double logged_elapsed(std::string_view text, std::string* line = nullptr) {
        const std::string key = std::string(text) + "elapsed=";
        std::optional<std::string> found = proxy_->wait_for_line(key);
        if (!found) return -1;
        if (line) *line = *found;
        return std::strtod(found->c_str() + found->find(key) + key.size(), nullptr);
    }

    MockServer upstream_{[this](const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        return upstream_handler_(r);
    }};
    MockServer local_{[this](const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        return local_handler_(r);
    }};
    std::unique_ptr<Proxy> proxy_;

  private:
    std::mutex mutex_;
    MockServer::Handler upstream_handler_ = [](const RecordedRequest&) { return MockReply::full(200, "{}"); };
    MockServer::Handler local_handler_ = [](const RecordedRequest&) { return MockReply::full(200, "{}"); };
};

using ProxyFixture = ProxyFixtureOn<InProcessProxy>;
using BinaryProxyFixture = ProxyFixtureOn<ProxyProcess>;

}  // namespace quellbox::testing
