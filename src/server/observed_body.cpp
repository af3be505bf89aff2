#include "server/observed_body.hpp"

namespace quellbox::server {

ObservedBody::ObservedBody(std::unique_ptr<http::BodySource> body, std::shared_ptr<Metrics> metrics,
                           std::chrono::steady_clock::time_point arrival)
    : body_(std::move(body)), metrics_(std::move(metrics)), arrival_(arrival) {
    metrics_->stream_opened();
}

ObservedBody::~ObservedBody() { metrics_->stream_closed(); }

http::Task<http::BodyPiece> ObservedBody::next() {
    http::BodyPiece piece = co_await body_->next();
    // Streams that broke off or whose client left are not answers; their times would skew the figures.
    if (piece.kind == http::BodyPiece::Kind::End) {
        metrics_->observe_road(TimedRoad::Stream, std::chrono::steady_clock::now() - arrival_);
    }
    co_return piece;
}

}  // namespace quellbox::server
