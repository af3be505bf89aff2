#pragma once
// make_routing_decision: where a classified request is handled. The routing settings give three levers,
// tried in this order: explicit lists of intents that always stay local or always go remote (names
// compared with ASCII letters folded, nothing trimmed; the local list wins), a confidence threshold
// below which a classification is not trusted (a confidence that is not a number is never trusted),
// and a switch that sends untrusted and UNKNOWN classifications to the upstream or to local-then-remote.
// Trusted classifications then route by intent. Every decision writes one DEBUG line under
// quellbox::intent. Never yields CACHED. Pure apart from that line; safe from any thread.

#include "config/config.hpp"
#include "types/intent.hpp"
#include "types/route.hpp"

namespace quellbox::intent {

types::Route make_routing_decision(const config::RoutingConfig& routing,
                                   const types::IntentClassification& classification);

}  // namespace quellbox::intent
