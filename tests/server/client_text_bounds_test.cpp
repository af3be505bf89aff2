// Model names are the client's choice, up to the body limit: the counters and the log lines keep a
// bounded part of each, on the routes called directly over a fake outbound client.

#include <gtest/gtest.h>

#include <boost/json/value_to.hpp>
#include <map>
#include <sstream>
#include <vector>

#include "server/exposition_parser.hpp"
#include "server/fake_client_routes.hpp"
#include "support/case_name.hpp"

namespace quellbox::testing {
namespace {

std::string times(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

std::string chat(std::string_view model, bool stream = false) {
    return R"({"model":")" + std::string(model) + R"(",)" + (stream ? R"("stream":true,)" : "") +
           R"("messages":[{"role":"user","content":"hello"}]})";
}

// 'x' then two-byte letters (as many bytes as `bytes`), so that every even byte offset falls inside a
// letter.
std::string long_name(std::size_t bytes, std::string_view tail = "") {
    return "x" + times("\u00e9", bytes / 2) + std::string(tail);
}

struct ModelBoundsCase {
    std::string name;
    std::string server_yaml;
    std::size_t name_bytes;  // in force: from server_yaml or the default
    std::size_t models;
};

void PrintTo(const ModelBoundsCase& c, std::ostream* os) { *os << c.name; }

class ModelBounds : public ::testing::TestWithParam<ModelBoundsCase> {};

TEST_P(ModelBounds, PerModelCountersCutLongNamesAndShareOneEntryPastTheLimit) {
    const ModelBoundsCase& c = GetParam();
    FakeClientRoutes routes({.server_yaml = c.server_yaml});

    // Short names up to one below the limit, then two long names that start alike and fill it, then
    // two new names past it, and a known name again.
    std::vector<std::string> sent;
    for (std::size_t i = 0; i + 1 < c.models; ++i) sent.push_back("m" + std::to_string(i));
    sent.push_back(long_name(c.name_bytes, "-first"));
    sent.push_back(long_name(c.name_bytes, "-second"));
    sent.push_back("new-1");
    sent.push_back("new-2");
    sent.push_back("m0");

    std::map<std::string, std::uint64_t> expected;
    for (std::size_t i = 0; i + 1 < c.models; ++i) expected["m" + std::to_string(i)] = 1;
    expected["m0"] = 2;
    // Byte name_bytes (even) falls inside a letter, so the cut keeps one byte less.
    expected["x" + times("\u00e9", (c.name_bytes - 2) / 2) + "\u2026"] = 2;
    expected["other"] = 2;

    const http::Headers bypass = {{"content-type", "application/json"}, {"x-quellbox-bypass", "true"}};
    for (const std::string& model : sent) {
        ASSERT_EQ(routes.post_chat(chat(model), bypass).status, 200u) << model.substr(0, 8);
    }

    std::map<std::string, std::uint64_t> counted;
    const boost::json::value shown = routes.stats();
    for (const auto& [model, entry] : shown.at("per_model").as_object()) {
        counted[std::string(model)] = boost::json::value_to<std::uint64_t>(entry.at("requests"));
    }
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(routes.counter("remote", "bypass_requests"), sent.size());

    const RouteAnswer scraped = routes.call({.method = "GET", .target = "/metrics"});
    auto metrics = parse_exposition(scraped.body);
    ASSERT_TRUE(metrics) << metrics.error();
    std::map<std::string, std::uint64_t> labelled;
    for (const Sample& sample : metrics->all("quellbox_model_requests_total")) {
        labelled[sample.labels.at("model")] = static_cast<std::uint64_t>(sample.value);
    }
    EXPECT_EQ(labelled, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Server, ModelBounds,
    ::testing::Values(ModelBoundsCase{"Defaults", "", 256, 1000},
                      ModelBoundsCase{"Configured", "  max-model-name-bytes: 16\n  max-tracked-models: 3\n",
                                      16, 3}),
    [](const auto& info) { return info.param.name; });

TEST(ClientTextBoundsTest, LogLinesShowTheStartOfALongModelNameAndItsLength) {
    FakeClientRoutes routes;
    routes.client().answer(FakeAnswer::events({"data: {\"choices\":[]}\n\n", "data: [DONE]\n\n"}));
    const std::string model = long_name(1'200'000);
    // Byte 256 falls inside a letter: 255 bytes are shown.
    const std::string shown = "x" + times("\u00e9", 127) + "\u2026(1200001 bytes)";

    RouteAnswer streamed = routes.post_chat(chat(model, true));
    EXPECT_EQ(streamed.status, 200u);
    EXPECT_FALSE(streamed.broke_off);

    const std::optional<std::string> complete = routes.line_with("Stream complete (model=");
    ASSERT_TRUE(complete);
    EXPECT_NE(complete->find("(model=" + shown + " elapsed="), std::string::npos) << complete->substr(0, 400);
    const std::optional<std::string> request = routes.line_with("Chat completion request: model=");
    ASSERT_TRUE(request);
    EXPECT_NE(request->find("model=" + shown + ", messages=1, stream=true"), std::string::npos)
        << request->substr(0, 400);

    std::istringstream lines(routes.output());
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
}

}  // namespace
}  // namespace quellbox::testing
