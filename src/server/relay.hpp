#pragma once
// relay_call: one chat request posted to a model server (through open_call) and its whole answer
// relayed: the status, the body bytes unchanged with the answer's own content-type (application/json
// when it has none), its token usage counted and its times recorded in the metrics. The roads that
// answer with a whole body (bypass, local passthrough, the non-streaming forwards) differ only in what
// Relay holds.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error/http_failure.hpp"
#include "http_client/client.hpp"
#include "server/app_state.hpp"
#include "server/roads.hpp"
#include "server/token_usage.hpp"

namespace quellbox::server {

// Logs a call that failed before its answer arrived, with the seconds since the call started.
// Empty: nothing is logged.
using CallFailureLog = std::function<void(const error::HttpFailure&, double elapsed)>;

using OpenedCall = error::Result<std::unique_ptr<http::ResponseStream>>;

// Posts a call to a model server and waits for its answer's head, whatever its status. A call that fails
// before then is logged and becomes the error "Failed to call {server}: ..."; for an upstream call the
// time to the head is recorded. Every road that calls a model server for a client opens the call here.
runtime::Task<OpenedCall> open_call(const AppState& state, http::OutboundRequest call,
                                    std::string_view server, bool upstream,
                                    const CallFailureLog& log_failure);

struct Relay {
    http::OutboundRequest call;  // see chat_call
    std::string model;           // the statistics key
    // Names the model server in the error texts: "Failed to call {server}: ..." and
    // "Failed to read {server} response: ...".
    std::string_view server;
    // Adds x-quellbox-request-id with the value of the answer's x-request-id, when it has one.
    bool pass_request_id = false;
    // Counts the answer under the exclusive stats lock; usage.parsed tells whether the body was JSON.
    std::function<void(Stats&, const std::string& model, const TokenUsage& usage)> count;
    CallFailureLog log_call_failure;
    // The answer, once whole in hand, is timed on this road from the request's arrival.
    TimedRoad road = TimedRoad::Bypass;
    Instant arrival;
    // The call goes to the upstream: its time to the answer's head is recorded.
    bool upstream = false;
    // Sees the whole answer before it goes to the client. Empty: nothing does.
    std::function<void(unsigned status, const std::string& body, const TokenUsage& usage)> on_answer;
};

RoadResult relay_call(std::shared_ptr<const AppState> state, Relay relay);

}  // namespace quellbox::server
