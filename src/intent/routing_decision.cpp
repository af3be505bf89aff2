#include "intent/routing_decision.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "types/ascii_case.hpp"

namespace quellbox::intent {
namespace {

using types::Intent;
using types::Route;

bool listed(const std::vector<std::string>& names, std::string_view intent) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return types::iequals(name, intent); });
}

// The shortest decimal form that reads back as the same 32-bit value, without an exponent ("0.7").
std::string decimal(float value) {
    // Fixed notation of a 32-bit float fits: the largest has 39 digits before the point, and the
    // tiniest need fewer than 50 characters. The conversion's error code is therefore not checked.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

}  // namespace

types::Route make_routing_decision(const config::RoutingConfig& routing,
                                   const types::IntentClassification& classification) {
    static spdlog::logger& logger = log::get(log::kIntent);
    const std::string_view name = types::to_string(classification.intent);
    const float confidence = classification.confidence;

    if (listed(routing.local_only_intents, name)) {
        logger.debug("Routing: {} -> LOCAL_ONLY (explicit)", name);
        return Route::LOCAL_ONLY;
    }
    if (listed(routing.remote_only_intents, name)) {
        logger.debug("Routing: {} -> REMOTE_ONLY (explicit)", name);
        return Route::REMOTE_ONLY;
    }
    // Written as "not at or above" so that a confidence or threshold that is not a number is untrusted.
    if (!(confidence >= routing.confidence_threshold)) {
        if (routing.uncertain_fallback_to_remote) {
            logger.debug("Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", name,
                         decimal(confidence));
            return Route::REMOTE_ONLY;
        }
        logger.debug("Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", name, decimal(confidence));
        return Route::LOCAL_THEN_REMOTE;
    }
    switch (classification.intent) {
        case Intent::SHELL:
        case Intent::META:
            logger.debug("Routing: {} -> LOCAL_ONLY (high confidence)", name);
            return Route::LOCAL_ONLY;
        case Intent::DEBUG:
        case Intent::REVIEW:
        case Intent::SIMPLE_CODE:
        case Intent::VISION:
            logger.debug("Routing: {} -> LOCAL_THEN_REMOTE", name);
            return Route::LOCAL_THEN_REMOTE;
        case Intent::ARCHITECTURE:
        case Intent::EXPLORATION:
            logger.debug("Routing: {} -> REMOTE_ONLY", name);
            return Route::REMOTE_ONLY;
        case Intent::UNKNOWN:
            break;
    }
    if (routing.uncertain_fallback_to_remote) {
        logger.debug("Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
        return Route::REMOTE_ONLY;
    }
    logger.debug("Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
    return Route::LOCAL_THEN_REMOTE;
}

}  // namespace quellbox::intent
