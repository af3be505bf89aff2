#include "server/sse_tap_stream.hpp"

#include <utility>

#include "log/clipped.hpp"
#include "log/log.hpp"
#include "server/roads.hpp"

namespace quellbox::server {

SseTapStream::SseTapStream(std::unique_ptr<http::ResponseStream> upstream, std::string model,
                           StreamSource source, std::shared_ptr<Locked<Stats>> stats,
                           std::shared_ptr<Metrics> metrics, std::chrono::steady_clock::time_point arrival)
    : model_(std::move(model)),
      start_(std::chrono::steady_clock::now()),
      upstream_(std::move(upstream)),
      stats_(std::move(stats)),
      metrics_(std::move(metrics)),
      arrival_(arrival),
      source_(source) {
    // What the upstream's head said was read by whoever opened the stream.
    upstream_->forget_headers();
    metrics_->stream_opened();
}

void SseTapStream::start_with(std::string first_chunk, std::uint64_t estimated_prompt_tokens) {
    first_chunk_ = std::move(first_chunk);
    estimated_prompt_tokens_ = estimated_prompt_tokens;
}

// Balances stream_opened from the constructor, however the stream ended.
SseTapStream::~SseTapStream() { metrics_->stream_closed(); }

runtime::Task<http::BodyPiece> SseTapStream::next() {
    static spdlog::logger& logger = log::get(log::kServer);
    if (!first_chunk_.empty()) co_return pass_on(std::exchange(first_chunk_, std::string()));
    auto chunk = co_await upstream_->next_chunk();
    if (!chunk) {
        capture_.reset();  // a broken stream is never stored
        // The client went away while the tap waited: nothing to log or count.
        if (co_await runtime::cancellation_requested()) co_return http::BodyPiece::failed();
        const error::HttpFailure& failure = chunk.error();
        logger.error(
            "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
            log::clipped(model_), seconds_since(start_), bytes_, failure.connect, failure.timeout,
            error::error_chain(failure));
        stats_->write([](Stats& stats) { stats.remote_stream_mid_errors += 1; });
        co_return http::BodyPiece::failed();
    }
    if (!*chunk) {
        logger.info("Stream complete (model={} elapsed={:.1f}s bytes={})", log::clipped(model_),
                    seconds_since(start_), bytes_);
        if (source_ == StreamSource::LocalAnswer && !usage_counted_) {
            stats_->write(
                [&](Stats& stats) { stats.local_input_tokens_estimated += estimated_prompt_tokens_; });
        }
        metrics_->observe_road(TimedRoad::Stream, std::chrono::steady_clock::now() - arrival_);
        if (capture_) capture_->finish();
        capture_.reset();
        co_return http::BodyPiece::end();
    }
    co_return pass_on(std::move(**chunk));
}

// The scanner and the capture read the data first, because the last line moves it away.
http::BodyPiece SseTapStream::pass_on(std::string data) {
    bytes_ += data.size();
    for (const StreamUsage& usage : scanner_.feed(data)) count_usage(usage);
    if (capture_) capture_->append(data);
    return http::BodyPiece::bytes(std::move(data));
}

// Runs once per counted event, and the figures add up: events of 10/5 and 10/20 tokens give 20/25.
void SseTapStream::count_usage(const StreamUsage& usage) {
    usage_counted_ = true;
    if (capture_) capture_->add_usage(usage.prompt_tokens, usage.completion_tokens);
    stats_->write([&](Stats& stats) {
        if (source_ == StreamSource::LocalAnswer) {
            // Like the whole answers of the pipeline road: its prompt kept off the upstream.
            stats.local_input_tokens_estimated += usage.prompt_tokens;
            // Leaves before the per-model entry, so a local answer adds nothing there.
            return;
        }
        if (source_ == StreamSource::LocalModel) {
            stats.llm_stream_input_tokens += usage.prompt_tokens;
            stats.llm_stream_output_tokens += usage.completion_tokens;
        } else {
            stats.remote_stream_input_tokens += usage.prompt_tokens;
            stats.remote_stream_output_tokens += usage.completion_tokens;
        }
        // Tokens only; the stream road counted the request when it started the stream.
        stats.model(model_).add_tokens(usage.prompt_tokens, usage.completion_tokens);
    });
}

}  // namespace quellbox::server
