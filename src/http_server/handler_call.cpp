#include "http_server/handler_call.hpp"

#include <exception>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "types/error_body.hpp"

namespace quellbox::http {

using runtime::Task;

using runtime::exception_text;

Task<HandlerOutcome> call_handler(const Handler& handler, Request request) {
    std::exception_ptr failure;
    try {
        Response response = co_await handler(std::move(request));
        co_return HandlerOutcome{std::move(response), false};
    } catch (...) {
        failure = std::current_exception();
    }
    log::get(log::kServer).error("Request handler failed: {}", exception_text(std::move(failure)));
    co_return HandlerOutcome{
        Response::with_body(500, "application/json",
                            types::error_body("INTERNAL_ERROR", "Internal server error")),
        true};
}

}  // namespace quellbox::http
