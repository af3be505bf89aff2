#pragma once
// FakeClientRoutes: the proxy's routes built in process from an AppState whose outbound client is a
// FakeOutboundClient, called directly with requests: no socket between the test and the handler, none
// between the roads and the model servers. The configuration is read from the file ProxyOptions make,
// as the binary reads it, except that the pipeline classifies by keywords (the classifier's calls to
// the local model go through a client of the pipeline's own, which the fake does not stand in for).
// The handler runs on a loop of its own; its log lines are kept. One at a time, as InProcessProxy.
// Unless the options name others, the upstream and the local LLM server sit apart at kUpstreamChatUrl
// and kLocalEndpoint, where nothing listens.

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_server/message.hpp"
#include "server/app_state.hpp"
#include "server/fake_outbound_client.hpp"
#include "support/log_capture.hpp"
#include "support/loop_thread.hpp"
#include "support/proxy_options.hpp"

namespace quellbox::testing {

inline const std::string kUpstreamUrl = ProxyOptions{}.upstream_url;
inline const std::string kUpstreamChatUrl = kUpstreamUrl + "/chat/completions";
inline const std::string kLocalEndpoint = "http://127.0.0.1:9/local/v1/chat/completions";

// A handler's response with its body read to the end (or to where a streamed body broke off).
struct RouteAnswer {
    unsigned status = 0;
    http::Headers headers;
    std::string body;
    bool streamed = false;
    bool broke_off = false;  // the streamed body ended with a failure

    std::optional<std::string> header(std::string_view name) const;
};

class FakeClientRoutes {
  public:
    explicit FakeClientRoutes(ProxyOptions options = {});
    ~FakeClientRoutes();
    FakeClientRoutes(const FakeClientRoutes&) = delete;
    FakeClientRoutes& operator=(const FakeClientRoutes&) = delete;

    FakeOutboundClient& client() { return *client_; }
    const server::AppState& state() const { return *state_; }
    // The log lines so far, as the terminal shows them.
    std::string output() const { return log_.text(); }
    // The whole log line that holds `needle`.
    std::optional<std::string> line_with(std::string_view needle) const { return log_.wait_for_line(needle); }

    RouteAnswer call(http::Request request);
    RouteAnswer post_chat(std::string body, http::Headers headers = {{"content-type", "application/json"}});

    // The /stats answer, and one of its counters: section.name, or a top-level member when name is empty.
    boost::json::value stats();
    std::uint64_t counter(std::string_view section, std::string_view name);

  private:
    LogCapture log_;
    LoopThread loop_;
    std::shared_ptr<FakeOutboundClient> client_ = std::make_shared<FakeOutboundClient>();
    std::shared_ptr<server::AppState> state_;
    http::Handler handler_;
};

}  // namespace quellbox::testing
