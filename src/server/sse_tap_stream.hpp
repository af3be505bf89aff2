#pragma once
// SseTapStream: the body of a streamed chat answer. Hands every chunk of the model server's answer on
// unchanged, in the step it arrives, while counting the bytes and adding the usage the events report to
// the statistics. Logs how the stream ended; a mid-stream failure is counted and aborts the response.
// Destroying it (the client went away) abandons the model server's transfer; nothing is logged then.
// With a capture, the bytes passed on are also kept for the response cache.
//
// Where the usage goes depends on the stream's source: the upstream's and the local server's stream
// counters, or, for a local answer of the pipeline road, the local estimate (its prompt tokens, or the
// given estimate when the stream reports no usage by its end).
//
// For the metrics, the stream counts as open for as long as the tap lives, and once its last piece
// has gone out the stream road's time from the request's arrival is recorded. Streams that broke off
// or whose client left are not answers; their times would skew the figures.

#include <chrono>
#include <memory>
#include <string>

#include "http_client/client.hpp"
#include "http_server/message.hpp"
#include "server/locked.hpp"
#include "server/metrics.hpp"
#include "server/sse_usage_scanner.hpp"
#include "server/stats.hpp"
#include "server/stream_capture.hpp"

namespace quellbox::server {

enum class StreamSource { Upstream, LocalModel, LocalAnswer };

class SseTapStream : public http::BodySource {
  public:
    SseTapStream(std::unique_ptr<http::ResponseStream> upstream, std::string model, StreamSource source,
                 std::shared_ptr<Locked<Stats>> stats, std::shared_ptr<Metrics> metrics,
                 std::chrono::steady_clock::time_point arrival);
    // A stream whose first bytes were read before the response began (never empty), and, for a
    // LocalAnswer, the prompt tokens to count when it reports no usage.
    void start_with(std::string first_chunk, std::uint64_t estimated_prompt_tokens = 0);
    ~SseTapStream() override;

    runtime::Task<http::BodyPiece> next() override;
    void capture(std::unique_ptr<StreamCapture> capture) { capture_ = std::move(capture); }

  private:
    void count_usage(const StreamUsage& usage);
    http::BodyPiece pass_on(std::string data);

    SseUsageScanner scanner_;
    std::string model_;
    std::chrono::steady_clock::time_point start_;
    std::unique_ptr<http::ResponseStream> upstream_;
    std::shared_ptr<Locked<Stats>> stats_;
    std::shared_ptr<Metrics> metrics_;
    std::chrono::steady_clock::time_point arrival_;
    std::unique_ptr<StreamCapture> capture_;
    std::uint64_t bytes_ = 0;
    std::string first_chunk_;
    std::uint64_t estimated_prompt_tokens_ = 0;
    bool usage_counted_ = false;
    StreamSource source_;
};

}  // namespace quellbox::server
