#include "server/routes.hpp"

#include "server/bind_address.hpp"
#include "server/chat_handler.hpp"
#include "server/host_filter.hpp"
#include "server/read_only_handlers.hpp"
#include "types/error_body.hpp"

namespace quellbox::server {
namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

http::Response preflight() {
    http::Response response = http::Response::empty(200);
    response.headers.add("access-control-allow-origin", "*");
    response.headers.add("vary", kVary);
    response.headers.add("access-control-allow-methods", "GET,POST,OPTIONS");
    response.headers.add("access-control-allow-headers", "*");
    return response;
}

runtime::Task<http::Response> ready(http::Response response) { co_return response; }

http::Response host_not_allowed() {
    return http::Response::with_body(
        403, "application/json",
        types::error_body("FORBIDDEN_ERROR", "Host not allowed: list it in server.allowed-hosts"));
}

HostFilter host_filter(const config::ServerConfig& server) {
    // A bind address that does not parse never serves; the filter is then as strict as for loopback.
    const auto bound = parse_bind_address(server.bind);
    return HostFilter(bound ? std::string_view(bound->ip) : std::string_view("127.0.0.1"),
                      server.allowed_hosts);
}

// Not a coroutine itself: a chat request's task is handed on, without a frame of this function's
// own between the connection and the roads.
runtime::Task<http::Response> dispatch(std::shared_ptr<const AppState> state, http::Request request) {
    const std::string_view path = request.path();
    if (path == "/v1/chat/completions") return chat_completions_handler(std::move(state), std::move(request));
    if (path == "/v1/models") return ready(models_handler(*state));
    if (path == "/health") return ready(health_handler());
    if (path == "/stats") return ready(stats_handler(*state));
    if (path == "/metrics") return ready(metrics_handler(*state));
    if (path == "/dashboard") return ready(dashboard_handler());
    return ready(http::Response::empty(404));
}

}  // namespace

http::Handler make_routes(std::shared_ptr<const AppState> state) {
    auto filter = std::make_shared<const HostFilter>(host_filter(state->config.server));
    return [state = std::move(state),
            filter = std::move(filter)](http::Request request) -> runtime::Task<http::Response> {
        // Before anything else, pre-flights included: a page that reached the proxy under a name of
        // its own learns nothing from it.
        http::Response response;
        if (!filter->allows(request.headers)) {
            response = host_not_allowed();
        } else if (request.method == "OPTIONS") {
            co_return preflight();
        } else {
            response = co_await dispatch(state, std::move(request));
        }
        response.headers.add("access-control-allow-origin", "*");
        response.headers.add("vary", kVary);
        co_return response;
    };
}

}  // namespace quellbox::server
