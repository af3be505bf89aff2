// Requests as real clients send them, with members the records do not list at every level: read and
// written back, each must come out with every member it went in with, each with the same value.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "types/chat_json.hpp"

namespace quellbox::types {
namespace {

namespace json = boost::json;

// Where `written` differs from `sent`, member by member and element by element: the path of the first
// difference and what was found there, or empty when they agree.
std::string first_difference(const json::value& sent, const json::value& written, const std::string& path) {
    // Objects are matched by key, so a different member order is no difference. The two loops
    // cover both directions: the first finds members lost or changed, the second those that were
    // not sent.
    if (sent.is_object() && written.is_object()) {
        const json::object& in = sent.as_object();
        const json::object& out = written.as_object();
        for (const auto& member : in) {
            // A null pointer here means the key is absent, which is distinct from a member holding
            // JSON null. If the assistant message in MessageMembers lost its "refusal":null, the
            // result would be ".messages[1].refusal is missing".
            const json::value* echoed = out.if_contains(member.key());
            const std::string at = path + "." + std::string(member.key());
            if (echoed == nullptr) return at + " is missing";
            // The recursion goes depth first and the first non-empty result is passed straight up,
            // so one call reports a single difference even when there are several.
            if (std::string difference = first_difference(member.value(), *echoed, at); !difference.empty()) {
                return difference;
            }
        }
        // Reached only once every sent member has matched. A default written out for a member the
        // client left off is caught here: an unsent "stream" gives ".stream was added".
        for (const auto& member : out) {
            if (!in.contains(member.key())) return path + "." + std::string(member.key()) + " was added";
        }
        return {};
    }
    if (sent.is_array() && written.is_array()) {
        const json::array& in = sent.as_array();
        const json::array& out = written.as_array();
        // Comparing sizes first keeps out[i] in range below, and it also catches extra elements at
        // the end, which a loop over the sent array would not notice.
        if (in.size() != out.size()) return path + " has " + std::to_string(out.size()) + " elements";
        for (std::size_t i = 0; i < in.size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            if (std::string difference = first_difference(in[i], out[i], at); !difference.empty())
                return difference;
        }
        return {};
    }
    // Scalars end up here, and so do values of different kinds, such as an object that came back
    // as null. Serializing both sides keeps the quotes on strings, so "1" and 1 look different in
    // the message.
    if (sent != written) return path + " is " + json::serialize(written) + ", was " + json::serialize(sent);
    return {};
}

// The name becomes the suffix of the generated test name, so it must be unique and made of letters
// and digits. The body must be valid JSON, because the test also parses it directly.
struct PassCase {
    std::string name;
    std::string body;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PassCase. Failures then show the short name instead of a dump of the struct.
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class UnknownMembers : public testing::TestWithParam<PassCase> {};

TEST_P(UnknownMembers, TravelWithTheirValues) {
    auto read = read_request(GetParam().body);
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
    // after a failed read.
    ASSERT_TRUE(read.has_value()) << read.error().display();
    const std::string written = write_request(*read);
    // Both texts are parsed before comparing, so spacing, escapes and number spelling do not
    // count: 2.50 and 2.5 are the same double. The root path is empty, so reported paths start
    // with a dot.
    EXPECT_EQ(first_difference(json::parse(GetParam().body), json::parse(written), ""), "") << written;

    // What was written reads back as the same record, and writes again byte for byte.
    auto again = read_request(written);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(*again, *read);
    // Compared with the first output, not with the request body, whose spacing and escapes may
    // differ from what the writer produces.
    EXPECT_EQ(write_request(*again), written);
}

INSTANTIATE_TEST_SUITE_P(
    EveryLevel, UnknownMembers,
    testing::Values(
        PassCase{"RequestOptions",
                 R"({"model":"m","messages":[{"role":"user","content":"hi"}],"seed":42,"n":2,"user":"u-1",)"
                 R"("max_completion_tokens":300,"parallel_tool_calls":false,"reasoning_effort":"low",)"
                 R"("logprobs":true,"top_logprobs":3,"logit_bias":{"50256":-100},"metadata":{"run":"7"},)"
                 R"("modalities":["text","audio"],"audio":{"voice":"alloy","format":"wav"},"store":false,)"
                 R"("prediction":{"type":"content","content":"int main() {}"},"service_tier":"auto",)"
                 R"("frequency_penalty":0.5,"presence_penalty":-0.25,"temperature":0.5})"},
        PassCase{
            "ResponseFormats",
            R"({"model":"m","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"answer",)"
            R"("strict":true,"schema":{"type":"object","properties":{"a":{"type":"integer"}},"required":["a"],)"
            R"("additionalProperties":false}}}})"},
        PassCase{
            "MessageMembers",
            R"({"model":"m","messages":[{"role":"developer","content":"be brief","name":"rules"},)"
            R"({"role":"assistant","content":null,"refusal":null,"audio":{"id":"a1"},"annotations":[],)"
            R"("tool_calls":[{"id":"c1","type":"function","index":0,"function":{"name":"ls","arguments":"{}","parsed":null}}]},)"
            R"({"role":"tool","tool_call_id":"c1","content":"a.txt","cache_control":{"type":"ephemeral"}}]})"},
        PassCase{
            "ContentParts",
            R"({"model":"m","messages":[{"role":"user","content":[)"
            R"({"type":"text","text":"what is this?","cache_control":{"type":"ephemeral"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA","detail":"low","format":"png"},"x":1},)"
            R"({"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}},)"
            R"({"type":"file","file":{"file_id":"file-1","filename":"a.pdf"}}]},)"
            R"({"role":"assistant","content":[{"type":"refusal","refusal":"no"}]}]})"},
        PassCase{"ToolsAndChoice",
                 R"({"model":"m","messages":[],"tools":[{"type":"function","id":"t1","function":{"name":"f",)"
                 R"("description":"d","parameters":{"type":"object","properties":{}},"strict":true}}],)"
                 R"("tool_choice":{"type":"function","function":{"name":"f","why":"x"},"extra":[1]},)"
                 R"("stream":true,"stream_options":{"include_usage":true,"include_obfuscation":false}})"},
        PassCase{"ValuesOfEveryKindAndSpelling",
                 "{\"model\":\"m\",\"messages\":[],\"a\" : { \"b\" : [ 1 , 2.50 , -0 , 1e3 ] } ,"
                 "\"s\":\"\\u00e9\\n\\\"\",\"t\":true,\"f\":false,\"z\":null,\"o\":{},\"e\":[],\"stop\":"
                 "\"\\n\"}"}),
    [](const testing::TestParamInfo<PassCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quellbox::types
