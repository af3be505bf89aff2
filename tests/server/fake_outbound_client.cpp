#include "server/fake_outbound_client.hpp"

#include <deque>
#include <utility>

namespace quellbox::testing {
namespace {

class ScriptedStream : public http::ResponseStream {
  public:
    explicit ScriptedStream(FakeAnswer answer)
        : answer_(std::move(answer)), pieces_(answer_.pieces.begin(), answer_.pieces.end()) {}

    unsigned status() const override { return answer_.status; }
    const http::Headers& headers() const override { return answer_.headers; }
    void forget_headers() override { std::exchange(answer_.headers, http::Headers()); }

    runtime::Task<std::expected<std::optional<std::string>, error::HttpFailure>> next_chunk() override {
        if (!pieces_.empty()) {
            std::string piece = std::move(pieces_.front());
            pieces_.pop_front();
            co_return piece;
        }
        if (answer_.body_failure) co_return std::unexpected(*answer_.body_failure);
        co_return std::nullopt;
    }

    runtime::Task<std::expected<std::string, error::HttpFailure>> read_all() override {
        if (answer_.body_failure) co_return std::unexpected(*answer_.body_failure);
        std::string body;
        for (const std::string& piece : pieces_) body += piece;
        pieces_.clear();
        co_return body;
    }

  private:
    FakeAnswer answer_;
    std::deque<std::string> pieces_;
};

error::HttpFailure failure_for(const std::string& url, std::string message) {
    error::HttpFailure failure;
    failure.message = std::move(message);
    failure.url = url;
    return failure;
}

}  // namespace

FakeAnswer FakeAnswer::whole(unsigned status, std::string body, http::Headers headers) {
    FakeAnswer answer{.status = status, .headers = std::move(headers)};
    if (!body.empty()) answer.pieces.push_back(std::move(body));
    return answer;
}

FakeAnswer FakeAnswer::events(std::vector<std::string> pieces) {
    return {.status = 200, .headers = {{"content-type", "text/event-stream"}}, .pieces = std::move(pieces)};
}

FakeAnswer FakeAnswer::failing(error::HttpFailure failure) { return {.call_failure = std::move(failure)}; }

error::HttpFailure connect_failure(const std::string& url) {
    error::HttpFailure failure = failure_for(url, "error sending request for url (" + url + ")");
    failure.connect = true;
    failure.causes = {"Connection refused"};
    return failure;
}

error::HttpFailure head_timeout(const std::string& url) {
    error::HttpFailure failure = failure_for(url, "error sending request for url (" + url + ")");
    failure.timeout = true;
    failure.causes = {"operation timed out"};
    return failure;
}

error::HttpFailure body_failure(const std::string& url) {
    error::HttpFailure failure = failure_for(url, "error reading a body from connection");
    failure.body = true;
    failure.causes = {"Connection reset by peer"};
    return failure;
}

void FakeOutboundClient::answer(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void FakeOutboundClient::answer(FakeAnswer always) {
    answer([always = std::move(always)](const http::OutboundRequest&) { return always; });
}

std::vector<http::OutboundRequest> FakeOutboundClient::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

runtime::Task<std::expected<std::unique_ptr<http::ResponseStream>, error::HttpFailure>>
FakeOutboundClient::post(http::OutboundRequest request) {
    Script script;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(request);
        script = script_;
    }
    FakeAnswer answer = script(request);
    if (answer.call_failure) co_return std::unexpected(std::move(*answer.call_failure));
    co_return std::make_unique<ScriptedStream>(std::move(answer));
}

}  // namespace quellbox::testing
