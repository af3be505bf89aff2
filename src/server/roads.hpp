#pragma once
// The roads a chat-completion request can take once the handler has counted it. Each takes the shared
// state, the request (and, where it may be sent on untouched, the body bytes it was read from), the
// client's authorization value and the request's arrival (the moment the handler got it, body read),
// and answers or fails with an Error that the handler turns into the error
// response. A road that answers records its time from the arrival in the metrics, under its TimedRoad:
// when it hands back a whole answer, or when the last byte of a streamed one has gone out; a road that
// fails records none. Every call a road makes to the upstream records its time to the answer's head.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "http_server/message.hpp"
#include "server/app_state.hpp"
#include "server/response_caching.hpp"
#include "types/chat_completion_request.hpp"

namespace quellbox::server {

using RoadResult = runtime::Task<error::Result<http::Response>>;
using Instant = std::chrono::steady_clock::time_point;

// Straight to the upstream with the body as received, untouched by the pipeline. Timed as Bypass.
RoadResult upstream_passthrough(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                                std::string body, std::optional<std::string> authorization, Instant arrival);
// Straight to the local LLM server with the body as received, for requests that name the local model.
// Timed as LocalModel.
RoadResult local_llm_passthrough(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
                                 std::string body, std::optional<std::string> authorization, Instant arrival);
// Through the pipeline, then answered locally, from the response cache, or forwarded to the upstream:
// with the pipeline's messages, or with the body as received when the pipeline failed. Timed as
// PipelineLocal (the local answer and the cache answer) or PipelineForwarded (also when the pipeline
// failed); adds what compression removed from a forwarded request to the metrics once the upstream
// answered it with success.
RoadResult non_stream_chat_completions(std::shared_ptr<const AppState> state,
                                       types::ChatCompletionRequest request, std::string body,
                                       std::optional<std::string> authorization, Instant arrival,
                                       CacheUse caching = {});
// Through the pipeline (when pipeline.streams is on), then streamed from the local model (local route;
// the local-fallback setting decides when it cannot, up to its first byte) or from the upstream with the
// pipeline's messages (through the response cache). Timed as Stream, or as PipelineLocal for a fixed
// completion.
RoadResult pipeline_stream_chat_completions(std::shared_ptr<const AppState> state,
                                            types::ChatCompletionRequest request,
                                            std::optional<std::string> authorization, Instant arrival,
                                            CacheUse caching = {});
// Relayed as server-sent events from the upstream or the local LLM server, or replayed from the
// response cache. Timed as Stream.
RoadResult stream_chat_completions(std::shared_ptr<const AppState> state,
                                   types::ChatCompletionRequest request,
                                   std::optional<std::string> authorization, Instant arrival,
                                   CacheUse caching = {});

// A response of server-sent events with this status: content-type text/event-stream, cache-control
// no-cache and x-accel-buffering no; its body still to be set.
http::Response event_stream_response(unsigned status);

// The error's JSON response (see types::to_response).
http::Response error_response(error::Error failure);

// The upstream's chat endpoint: upstream-url followed by "/chat/completions", as written.
std::string upstream_chat_url(const AppState& state);

// The POST of a chat request's JSON body to a model server, with the client's authorization when given
// (never for the local LLM server).
http::OutboundRequest chat_call(std::string url, std::string body, std::optional<std::string> authorization);

// Bytes of text content over all messages: the size estimate shown in log lines.
std::uint64_t message_text_bytes(const types::ChatCompletionRequest& request);

// Seconds since start, for the "elapsed={:.1}s" fields of log lines.
double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace quellbox::server
