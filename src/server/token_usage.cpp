#include "server/token_usage.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "types/json_reader.hpp"

namespace quellbox::server {
namespace {

std::optional<std::uint64_t> non_negative_integer(const boost::json::object& usage, std::string_view key) {
    const boost::json::value* value = usage.if_contains(key);
    if (!value) return std::nullopt;
    if (const std::uint64_t* u = value->if_uint64()) return *u;
    if (const std::int64_t* i = value->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

}  // namespace

TokenUsage read_token_usage(std::string_view json) { return read_answer(json).usage; }

AnswerReading read_answer(std::string_view json) {
    boost::system::error_code ec;
    // Nested as deep as the wire records may be: a body they accept has its usage counted.
    boost::json::parse_options options;
    options.max_depth = types::JsonReader::kMaxDepth;
    // The tree lives only for this call: a typical answer's fits in the buffer, with no heap allocation.
    unsigned char buffer[8192];
    boost::json::monotonic_resource memory(buffer, sizeof buffer);
    boost::json::value document = boost::json::parse(json, ec, &memory, options);
    if (ec) return {};
    AnswerReading reading{.usage = {.parsed = true}};
    const boost::json::object* root = document.if_object();
    const boost::json::value* choices = root ? root->if_contains("choices") : nullptr;
    reading.has_choices = choices && choices->is_array() && !choices->get_array().empty();
    const boost::json::value* member = root ? root->if_contains("usage") : nullptr;
    const boost::json::object* object = member ? member->if_object() : nullptr;
    if (object) {
        reading.usage.prompt_tokens = non_negative_integer(*object, "prompt_tokens");
        reading.usage.completion_tokens = non_negative_integer(*object, "completion_tokens");
    }
    return reading;
}

}  // namespace quellbox::server
