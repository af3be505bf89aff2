#include "types/error_body.hpp"

#include "types/json_writer.hpp"

namespace quellbox::types {

ErrorResponse to_response(const error::Error& error) {
    const error::ErrorKindInfo& kind = error::info(error.kind());
    return ErrorResponse{kind.status, "application/json", error_body(kind.code, error.text())};
}

std::string error_body(std::string_view code, std::string_view message) {
    std::string body;
    JsonWriter json(body);
    json.put('{');
    json.key("error");
    json.put('{');
    json.key("code");
    json.string(code);
    json.put(',');
    json.key("message");
    json.string(message);
    json.put('}');
    json.put('}');
    return body;
}

}  // namespace quellbox::types
