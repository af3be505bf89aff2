#include "server/routes.hpp"

#include "server/chat_handler.hpp"
#include "server/read_only_handlers.hpp"

namespace quellbox::server {
namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

http::Response preflight() {
    http::Response response = http::Response::empty(200);
    response.headers.add("access-control-allow-origin", "*");
    response.headers.add("vary", std::string(kVary));
    response.headers.add("access-control-allow-methods", "GET,POST,OPTIONS");
    response.headers.add("access-control-allow-headers", "*");
    return response;
}

http::Task<http::Response> dispatch(std::shared_ptr<const AppState> state, http::Request request) {
    const std::string_view path = request.path();
    if (path == "/v1/chat/completions") co_return co_await chat_completions_handler(state, std::move(request));
    if (path == "/v1/models") co_return models_handler(*state);
    if (path == "/health") co_return health_handler();
    if (path == "/stats") co_return stats_handler(*state);
    if (path == "/metrics") co_return metrics_handler(*state);
    if (path == "/dashboard") co_return dashboard_handler();
    co_return http::Response::empty(404);
}

}  // namespace

http::Handler make_routes(std::shared_ptr<const AppState> state) {
    return [state = std::move(state)](http::Request request) -> http::Task<http::Response> {
        if (request.method == "OPTIONS") co_return preflight();
        http::Response response = co_await dispatch(state, std::move(request));
        response.headers.add("access-control-allow-origin", "*");
        response.headers.add("vary", std::string(kVary));
        co_return response;
    };
}

}  // namespace quellbox::server
