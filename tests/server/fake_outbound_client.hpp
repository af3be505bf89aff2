#pragma once
// FakeOutboundClient: an OutboundClient that opens no connection, for testing the roads' logic. It
// records every call (URL, headers, body) and answers each from its script: a whole body with a
// status and headers, an event stream in pieces, or a failure of each kind the real client reports
// (connecting, a time-out before the head, a body that breaks off). Safe to use from any thread; the
// script runs on the caller's loop.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/http_failure.hpp"
#include "http_client/client.hpp"

namespace quellbox::testing {

struct FakeAnswer {
    // The call fails before the answer's head; the fields below are then unused.
    std::optional<error::HttpFailure> call_failure;
    unsigned status = 200;
    http::Headers headers;
    std::vector<std::string> pieces;  // the body, as next_chunk hands it out
    // After the pieces the body breaks off with this failure instead of ending.
    std::optional<error::HttpFailure> body_failure;

    // A whole body, application/json unless the headers say otherwise.
    static FakeAnswer whole(unsigned status, std::string body,
                            http::Headers headers = {{"content-type", "application/json"}});
    // A 200 event stream in these pieces.
    static FakeAnswer events(std::vector<std::string> pieces);
    static FakeAnswer failing(error::HttpFailure failure);
};

// The failures the real client reports for a call to `url`, with its texts and kinds.
error::HttpFailure connect_failure(const std::string& url);  // refused, unreachable, connect time-out
error::HttpFailure head_timeout(const std::string& url);     // sent, and no head within the time-out
error::HttpFailure body_failure(const std::string& url);     // the body broke off (reset, cut short)

class FakeOutboundClient : public http::OutboundClient {
  public:
    using Script = std::function<FakeAnswer(const http::OutboundRequest&)>;

    // Until the script is set, every call is answered 200 with "{}".
    void answer(Script script);
    void answer(FakeAnswer always);

    // Every call so far, in order.
    std::vector<http::OutboundRequest> calls() const;

    runtime::Task<std::expected<std::unique_ptr<http::ResponseStream>, error::HttpFailure>> post(
        http::OutboundRequest request) override;
    std::size_t buffered_bytes() const override { return 0; }
    std::size_t idle_connections() const override { return 0; }

  private:
    mutable std::mutex mutex_;
    Script script_ = [](const http::OutboundRequest&) { return FakeAnswer::whole(200, "{}"); };
    std::vector<http::OutboundRequest> calls_;
};

}  // namespace quellbox::testing
