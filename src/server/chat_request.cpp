#include "server/chat_request.hpp"

#include "http/media_type.hpp"
#include "types/ascii_case.hpp"
#include "types/chat_json.hpp"

namespace quellbox::server {
namespace {

http::Response refusal(unsigned status, std::string text) {
    return http::Response::with_body(status, "text/plain; charset=utf-8", std::move(text));
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
    const std::string_view essence = http::media_type_essence(content_type);
    std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    if (!types::iequals(type, "application")) return false;
    return types::iequals(subtype, "json") || (subtype.size() > 5 && types::iends_with(subtype, "+json"));
}

std::expected<types::ChatCompletionRequest, http::Response> read_chat_request(const http::Request& request) {
    auto content_type = request.headers.find("content-type");
    if (!content_type || !is_json_content_type(*content_type)) {
        return std::unexpected(refusal(415, "Expected request with `Content-Type: application/json`"));
    }
    if (request.body_too_large) {
        return std::unexpected(refusal(413, "Failed to buffer the request body: length limit exceeded"));
    }

    auto parsed = types::read_request(request.body);
    if (!parsed) {
        const types::ReadError& failure = parsed.error();
        if (failure.kind == types::ReadError::Kind::Syntax) {
            return std::unexpected(
                refusal(400, "Failed to parse the request body as JSON: " + failure.display()));
        }
        return std::unexpected(
            refusal(422, "Failed to deserialize the JSON body into the target type: " + failure.display()));
    }
    return std::move(*parsed);
}

}  // namespace quellbox::server
