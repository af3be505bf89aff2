#pragma once
// ObservedBody: a streamed answer's body as the metrics see it. Hands the pieces of the body it wraps
// on unchanged; counts the stream as open for as long as it lives and, once the last piece has gone
// out, records the stream road's time from the request's arrival.

#include <chrono>
#include <memory>

#include "http/message.hpp"
#include "server/metrics.hpp"

namespace quellbox::server {

class ObservedBody : public http::BodySource {
public:
    ObservedBody(std::unique_ptr<http::BodySource> body, std::shared_ptr<Metrics> metrics,
                 std::chrono::steady_clock::time_point arrival);
    ~ObservedBody() override;

    http::Task<http::BodyPiece> next() override;

private:
    std::unique_ptr<http::BodySource> body_;
    std::shared_ptr<Metrics> metrics_;
    std::chrono::steady_clock::time_point arrival_;
};

}  // namespace quellbox::server
