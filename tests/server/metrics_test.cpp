// The metrics recorder and /metrics: buckets and merged shards, label escaping, and the endpoint read
// with a strict parser of the exposition format after known traffic: on every road on the routes called
// directly over a fake outbound client, and through the in-process proxy where connections count.
#include "server/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "server/exposition_parser.hpp"
#include "server/fake_client_routes.hpp"
#include "server/metrics_text.hpp"
#include "server/model_replies.hpp"
#include "server/proxy_fixture.hpp"

namespace quellbox::server {
namespace {

using namespace std::chrono_literals;

// Checks the metrics recorder and its text form directly, then the /metrics endpoint of a running
// proxy. The first tests record observations in a Metrics object or format a fresh AppState. The
// later ones send requests through the proxy, fetch and parse /metrics with scrape(), and look
// samples up by name and labels, comparing them with /stats, with what the upstream mock received
// or with fixed numbers. Where the proxy may update a value after the client has its answer,
// value_reaches() scrapes again until the value is there.
struct BucketCase {
    std::chrono::microseconds elapsed;
    std::size_t bucket;  // index into HistogramSnapshot::counts
};

class MetricsBucketTest : public ::testing::TestWithParam<BucketCase> {};

TEST_P(MetricsBucketTest, ObservationLandsInTheFirstBucketWhoseBoundHoldsIt) {
    Metrics metrics;
    metrics.observe_upstream_first_byte(GetParam().elapsed);
    const HistogramSnapshot h = metrics.snapshot().upstream_first_byte;
    for (std::size_t i = 0; i < h.counts.size(); ++i)
        EXPECT_EQ(h.counts[i], i == GetParam().bucket ? 1u : 0u) << i;
    EXPECT_EQ(h.sum_micros,
              static_cast<std::uint64_t>(std::max<std::int64_t>(GetParam().elapsed.count(), 0)));
}

INSTANTIATE_TEST_SUITE_P(Bounds, MetricsBucketTest,
                         ::testing::Values(BucketCase{0us, 0}, BucketCase{-5us, 0}, BucketCase{1000us, 0},
                                           BucketCase{1001us, 1}, BucketCase{2500us, 1},
                                           BucketCase{2501us, 2}, BucketCase{1s, 9}, BucketCase{120s, 13},
                                           BucketCase{120s + 1us, 14}, BucketCase{3600s, 14}));

TEST(MetricsTest, ShardsWrittenFromManyThreadsAddUpExactly) {
    Metrics metrics;
    constexpr int kThreads = 8;
    constexpr int kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&metrics, t] {
            for (int i = 0; i < kEach; ++i) {
                metrics.observe_road(static_cast<TimedRoad>(t % kTimedRoadCount),
                                     std::chrono::microseconds(i % 3000));
                metrics.add_compression_bytes_removed(3);
                metrics.stream_opened();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Streams close on other threads than the ones that opened them; only the sum counts.
    std::thread closer([&metrics] {
        for (int i = 0; i < kThreads * kEach - 5; ++i) metrics.stream_closed();
    });
    closer.join();

    const MetricsSnapshot snapshot = metrics.snapshot();
    std::uint64_t each_sum = 0;
    for (int i = 0; i < kEach; ++i) each_sum += static_cast<std::uint64_t>(i % 3000);
    std::uint64_t total = 0;
    for (std::size_t road = 0; road < kTimedRoadCount; ++road) {
        const std::uint64_t threads_on_road = road < kThreads % kTimedRoadCount ? 2 : 1;
        EXPECT_EQ(snapshot.road_latency[road].count(), threads_on_road * kEach)
            << road_name(static_cast<TimedRoad>(road));
        EXPECT_EQ(snapshot.road_latency[road].sum_micros, threads_on_road * each_sum);
        total += snapshot.road_latency[road].count();
    }
    EXPECT_EQ(total, std::uint64_t{kThreads} * kEach);
    EXPECT_EQ(snapshot.compression_bytes_removed, 3u * kThreads * kEach);
    EXPECT_EQ(snapshot.open_streams, 5);
}

TEST(MetricsTextTest, LabelValuesEscapeBackslashQuoteAndLineFeedOnly) {
    // A real line feed becomes a backslash and an n, while a backslash followed by an n in the raw
    // value gets its backslash doubled, so the two stay apart. Tabs, carriage returns, multi-byte
    // characters and angle brackets pass through unchanged.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"gpt-4o", "gpt-4o"},
        {R"(a"b)", R"(a\"b)"},
        {R"(a\b)", R"(a\\b)"},
        {"a\nb", R"(a\nb)"},
        {"tab\there\rcr", "tab\there\rcr"},
        {"modèle-δ-模型", "modèle-δ-模型"},
        {R"(\n)", R"(\\n)"},
        {"<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"},
    };
    for (const auto& [raw, escaped] : cases) EXPECT_EQ(escape_label_value(raw), escaped) << raw;
}

TEST(MetricsTextTest, FreshStateParsesWithEveryFamilyTypedAndZero) {
    // No server runs here, so even the gauge of open connections has to be zero.
    AppState state;
    auto parsed = testing::parse_exposition(metrics_text(state));
    // Ends the test on a parse error, since everything below reads the parsed result.
    ASSERT_TRUE(parsed) << parsed.error();
    for (const auto& [family, type] : parsed->types) {
        EXPECT_TRUE(parsed->help.contains(family)) << family;
        if (type == "counter") {
            EXPECT_TRUE(family.ends_with("_total")) << family;
        }
    }
    // Every sample, the histogram ones included, must be present and zero before any traffic.
    for (const testing::Sample& sample : parsed->samples) EXPECT_EQ(sample.value, 0) << sample.name;
    EXPECT_EQ(parsed->types.at("quellbox_request_duration_seconds"), "histogram");
    EXPECT_EQ(parsed->types.at("quellbox_open_streams"), "gauge");
    // Each road has its own count sample from the start, even if it was never taken.
    EXPECT_EQ(parsed->all("quellbox_request_duration_seconds_count").size(), kTimedRoadCount);
}

}  // namespace
}  // namespace quellbox::server

namespace quellbox::testing {
namespace {

// Holds the characters that need escaping in a label, with a real line feed, along with multi-byte
// ones.
const std::string kAwkwardModel = "m\"quoted\" back\\slash\nline-feed modèle δ";
// The same name as it is written inside a JSON string. The two constants must be changed together:
// requests are sent with this one and labels are looked up with the other.
const std::string kAwkwardModelJson = R"(m\"quoted\" back\\slash\nline-feed modèle δ)";

std::string chat(std::string_view model_json, bool stream = false) {
    return std::string(R"({"model":")") + std::string(model_json) + R"(",)" +
           (stream ? R"("stream":true,)" : "") + R"("messages":[{"role":"user","content":"hello"}]})";
}

std::string completion(int prompt, int completion) {
    return R"({"id":"c","object":"chat.completion","choices":[],"usage":{"prompt_tokens":)" +
           std::to_string(prompt) + R"(,"completion_tokens":)" + std::to_string(completion) + "}}";
}

// A /metrics answer, parsed.
Exposition exposition_of(unsigned status, const std::optional<std::string>& content_type,
                         const std::string& body) {
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(content_type, "text/plain; version=0.0.4");
    auto parsed = parse_exposition(body);
    EXPECT_TRUE(parsed) << parsed.error() << "\n" << body;
    return parsed.value_or(Exposition{});
}

class MetricsEndpointTest : public ProxyFixture {
  protected:
    // Opens a connection for each request. If no response comes, the test is marked failed and a
    // default response is returned, so the caller's own checks still run.
    ClientResponse get(std::string_view target) {
        TestClient client(proxy_->port());
        auto response = client.exchange({.method = "GET", .target = std::string(target)});
        EXPECT_TRUE(response.has_value());
        return response.value_or(ClientResponse{});
    }

    Exposition scrape() {
        ClientResponse response = get("/metrics");
        return exposition_of(response.status, response.header("content-type"), response.body);
    }

    // Scrapes until the sample shows `expected`: the server closes connections and streams a moment
    // after the client has seen their end.
    bool value_reaches(std::string_view name, double expected, const Labels& labels = {}) {
        // The limit is a number of attempts, not a time: each is a full request to the proxy, with
        // a yield in between. The exact comparison of doubles is sound here, as the expected
        // values are whole counts.
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (scrape().value(name, labels) == expected) return true;
            std::this_thread::yield();
        }
        return false;
    }
};

TEST_F(MetricsEndpointTest, CountersMatchStatsAfterKnownTrafficWithEscapedModelLabels) {
    upstream_replies([](const RecordedRequest& r) {
        if (r.body.find(R"("stream":true)") != std::string::npos) {
            return MockReply::stream(
                {{"data: {\"choices\":[]}\n\n"},
                 {"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":7}}\n\n"},
                 {"data: [DONE]\n\n"}});
        }
        return MockReply::full(200, completion(10, 5));
    });
    local_replies([](const RecordedRequest&) { return MockReply::full(200, completion(3, 4)); });
    start();

    const HeaderList bypass = {{"content-type", "application/json"}, {"x-quellbox-bypass", "true"}};
    EXPECT_EQ(post_chat(chat(kAwkwardModelJson), bypass).status, 200u);
    EXPECT_EQ(post_chat(chat("M")).status, 200u);
    EXPECT_EQ(post_chat(chat(kLocalModel)).status, 200u);
    ClientResponse streamed = post_chat(chat(kAwkwardModelJson, true));
    EXPECT_TRUE(streamed.complete);
    EXPECT_EQ(post_chat("{not json").status, 400u);

    Exposition metrics = scrape();
    boost::json::value stats = this->stats();

    EXPECT_EQ(metrics.value("quellbox_requests_processed_total"), 4);
    // Every plain /stats counter has its quellbox_<section>_<name>_total twin with the same value.
    std::size_t twins = 0;
    for (std::string_view section : {"local", "remote", "llm"}) {
        for (const auto& member : stats.at(section).as_object()) {
            const std::string key(member.key());
            if (key.starts_with("total_")) continue;  // sums of other counters
            const std::string name = "quellbox_" + std::string(section) + "_" + key + "_total";
            EXPECT_EQ(metrics.value(name), member.value().to_number<double>()) << name;
            ++twins;
        }
    }
    EXPECT_EQ(twins, 16u);

    const std::vector<Sample> requests = metrics.all("quellbox_model_requests_total");
    ASSERT_EQ(requests.size(), stats.at("per_model").as_object().size());
    for (const auto& [model, entry] : stats.at("per_model").as_object()) {
        const Labels labels{{"model", std::string(model)}};
        for (std::string_view field : {"requests", "input_tokens", "output_tokens", "stream_requests"}) {
            EXPECT_EQ(metrics.value("quellbox_model_" + std::string(field) + "_total", labels),
                      entry.at(field).to_number<double>())
                << model << " " << field;
        }
    }
    const Labels awkward{{"model", kAwkwardModel}};
    EXPECT_EQ(metrics.value("quellbox_model_requests_total", awkward), 1);
    EXPECT_EQ(metrics.value("quellbox_model_stream_requests_total", awkward), 1);
    EXPECT_EQ(metrics.value("quellbox_model_input_tokens_total", awkward), 10 + 12);
    EXPECT_EQ(metrics.value("quellbox_model_output_tokens_total", awkward), 5 + 7);

    EXPECT_EQ(metrics.value("quellbox_request_duration_seconds_count", {{"road", "stream"}}), 1);
    EXPECT_GE(metrics.value("quellbox_open_connections"), 1);  // this scrape's own
}

// One request alone on a fresh proxy, and what /metrics must show after it.
struct RoadCase {
    // Becomes part of the test name, so letters and digits only.
    std::string name;
    std::string model;
    std::string content;  // the one user message
    bool stream = false;
    bool bypass = false;
    // Points the proxy at a port that refuses connections, in place of the mock.
    bool upstream_down = false;
    unsigned status = 200;
    std::string road;  // the one road whose latency was recorded; empty: none
    // How many answer heads are expected from the upstream, whatever their status; a failed
    // connect gives none.
    std::uint64_t upstream_calls = 0;
    bool compressed = false;  // forwarded with its message cut
};

// Without this, Google Test would describe a failing case by its raw bytes.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// 60 lines: the pipeline cuts it to its first 20 before forwarding it.
std::string pasted_log() {
    std::string text = "Why is this slow? Here is the log:\n";
    // Starts at 1 because the question is the first line; the 59 log lines make up the 60.
    for (int i = 1; i < 60; ++i) {
        text += "[WARN] request to /api/item/" + std::to_string(i) + " took 1532 ms\n";
    }
    return text;
}

const std::vector<std::string> kEventPieces = {
    "data: {\"choices\":[]}\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\n\n", "data: [DONE]\n\n"};

class RoadMetricsTest : public ::testing::TestWithParam<RoadCase> {};

TEST_P(RoadMetricsTest, OnlyTheRoadTakenIsTimedAndEveryUpstreamCallHasItsFirstByte) {
    const RoadCase& c = GetParam();
    FakeClientRoutes routes;
    // The upstream streams, fails for the model "failing", answers the rest; the local model answers
    // what the pipeline routes to it (shell questions, classified by keywords) and streams.
    routes.client().answer([&c](const http::OutboundRequest& call) {
        const bool local = call.url == kLocalEndpoint;
        if (!local && c.upstream_down) return FakeAnswer::failing(connect_failure(call.url));
        if (call.body.find(R"("stream":true)") != std::string::npos) return FakeAnswer::events(kEventPieces);
        if (local) return FakeAnswer::whole(200, local_completion("ls src | wc -l"));
        if (call.body.find(R"("model":"failing")") != std::string::npos) {
            return FakeAnswer::whole(500, R"({"error":{"message":"overloaded"}})");
        }
        return FakeAnswer::whole(200, completion(10, 5));
    });

    const std::string body = R"({"model":")" + c.model + R"(",)" + (c.stream ? R"("stream":true,)" : "") +
                             R"("messages":[{"role":"user","content":)" +
                             boost::json::serialize(boost::json::string(c.content)) + "}]}";
    http::Headers headers{{"content-type", "application/json"}};
    if (c.bypass) headers.add("x-quellbox-bypass", "true");
    RouteAnswer response = routes.post_chat(body, headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_FALSE(response.broke_off);

    RouteAnswer scraped = routes.call({.method = "GET", .target = "/metrics"});
    Exposition metrics = exposition_of(scraped.status, scraped.header("content-type"), scraped.body);
    for (std::size_t i = 0; i < server::kTimedRoadCount; ++i) {
        const std::string road(server::road_name(static_cast<server::TimedRoad>(i)));
        EXPECT_EQ(metrics.value("quellbox_request_duration_seconds_count", {{"road", road}}),
                  road == c.road ? 1 : 0)
            << road;
    }
    EXPECT_EQ(metrics.value("quellbox_upstream_first_byte_seconds_count"), c.upstream_calls);
    if (!c.road.empty() && c.upstream_calls > 0) {
        // The road's time spans the upstream call: it starts before the request is sent, ends after the head.
        EXPECT_GE(metrics.value("quellbox_request_duration_seconds_sum", {{"road", c.road}}),
                  metrics.value("quellbox_upstream_first_byte_seconds_sum"));
    }

    double removed = 0;
    if (c.compressed) {
        const auto calls = routes.client().calls();
        ASSERT_EQ(calls.size(), 1u);
        const boost::json::value sent = boost::json::parse(calls.front().body);
        const std::size_t sent_bytes = sent.at("messages").at(0).at("content").as_string().size();
        ASSERT_LT(sent_bytes, c.content.size());
        removed = static_cast<double>(c.content.size() - sent_bytes);
    }
    EXPECT_EQ(metrics.value("quellbox_compression_bytes_removed_total"), removed);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RoadMetricsTest,
    ::testing::Values(
        RoadCase{.name = "Bypass",
                 .model = "m",
                 .content = "hello",
                 .bypass = true,
                 .road = "bypass",
                 .upstream_calls = 1},
        // An error status is an answer like any other: relayed, timed.
        RoadCase{.name = "BypassAnsweredWithAnError",
                 .model = "failing",
                 .content = "hello",
                 .bypass = true,
                 .status = 500,
                 .road = "bypass",
                 .upstream_calls = 1},
        // No answer came: nothing is timed, no head arrived.
        RoadCase{.name = "BypassWithTheUpstreamDown",
                 .model = "m",
                 .content = "hello",
                 .bypass = true,
                 .upstream_down = true,
                 .status = 502},
        // The local LLM server is no upstream.
        RoadCase{.name = "LocalModel", .model = "local-model", .content = "hello", .road = "local_model"},
        RoadCase{.name = "PipelineAnsweredLocally",
                 .model = "m",
                 .content = "how many files are in src?",
                 .road = "pipeline_local"},
        RoadCase{.name = "PipelineForwardedCompressed",
                 .model = "m",
                 .content = pasted_log(),
                 .road = "pipeline_forwarded",
                 .upstream_calls = 1,
                 .compressed = true},
        // 31 one-letter lines: the marker line outweighs the line cut, and nothing counts as removed.
        RoadCase{.name = "PipelineForwardedGrownByTheMarker",
                 .model = "m",
                 .content = repeated("x\n", 31),
                 .road = "pipeline_forwarded",
                 .upstream_calls = 1},
        RoadCase{.name = "StreamFromTheUpstream",
                 .model = "m",
                 .content = "hello",
                 .stream = true,
                 .road = "stream",
                 .upstream_calls = 1},
        RoadCase{.name = "StreamFromTheLocalModel",
                 .model = "local-model",
                 .content = "hello",
                 .stream = true,
                 .road = "stream"}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return info.param.name; });

// A pasted log of 200 lines that differ only in numbers, and the question after it.
std::string repetitive_log() {
    std::string text = "```\n";
    for (int i = 0; i < 200; ++i)
        text +=
            "2024-05-01 10:00:" + std::to_string(i % 60) + " GET /api/item/" + std::to_string(i) + " 200\n";
    return text + "```\nWhy so many calls?";
}

TEST_F(MetricsEndpointTest, ShorteningSavesOnlyWhatTheUpstreamAnsweredAndPricesItByModel) {
    upstream_replies([](const RecordedRequest& r) {
        if (r.body.find(R"("model":"failing")") != std::string::npos) {
            return MockReply::full(500, R"({"error":{"message":"overloaded"}})");
        }
        return MockReply::full(200, completion(1'000'000, 2'000'000));
    });
    local_replies([](const RecordedRequest&) { return classified("DEBUG"); });
    start({.extra_yaml = "text-compression:\n  mode: structured\n"
                         "pricing:\n  \"big-*\": {input-per-million: 3, output-per-million: 15}\n"
                         "  big-exact: {input-per-million: 100, output-per-million: 100}\n"});
    const std::string body = R"(,"messages":[{"role":"user","content":)" +
                             boost::json::serialize(boost::json::string(repetitive_log())) + "}]}";

    // Shortened, forwarded, refused: no saving.
    ASSERT_EQ(post_chat(R"({"model":"failing")" + body).status, 500u);
    Exposition metrics = scrape();
    EXPECT_EQ(
        metrics.value("quellbox_shortening_removed_bytes_total", {{"mode", "structured"}, {"kind", "log"}}),
        0);
    EXPECT_EQ(metrics.value("quellbox_saved_tokens_estimated_total", {{"source", "shortening"}}), 0);
    EXPECT_EQ(metrics.value("quellbox_saved_cost_total", {{"source", "shortening"}}), 0);
    EXPECT_EQ(metrics.value("quellbox_compression_bytes_removed_total"), 0);

    ASSERT_EQ(post_chat(R"({"model":"big-1")" + body).status, 200u);
    ASSERT_EQ(upstream_.requests().size(), 2u);
    const boost::json::value sent = boost::json::parse(upstream_.requests().back().body);
    const std::string_view shortened = sent.at("messages").at(0).at("content").as_string();
    EXPECT_NE(shortened.find("[repeated 200 times]"), std::string_view::npos) << shortened;
    const double removed = static_cast<double>(repetitive_log().size() - shortened.size());
    const double tokens = std::floor(removed / 4);

    metrics = scrape();
    for (std::string_view kind : {"code", "diff", "listing"}) {
        EXPECT_EQ(metrics.value("quellbox_shortening_removed_bytes_total",
                                {{"mode", "structured"}, {"kind", std::string(kind)}}),
                  0)
            << kind;
    }
    EXPECT_EQ(
        metrics.value("quellbox_shortening_removed_bytes_total", {{"mode", "lines"}, {"kind", "message"}}),
        0);
    EXPECT_EQ(
        metrics.value("quellbox_shortening_removed_bytes_total", {{"mode", "structured"}, {"kind", "log"}}),
        removed);
    EXPECT_EQ(metrics.value("quellbox_shortening_removed_tokens_estimated_total",
                            {{"mode", "structured"}, {"kind", "log"}}),
              tokens);
    EXPECT_EQ(metrics.value("quellbox_compression_bytes_removed_total"), removed);
    EXPECT_EQ(metrics.value("quellbox_saved_tokens_estimated_total", {{"source", "shortening"}}), tokens);
    EXPECT_DOUBLE_EQ(metrics.value("quellbox_saved_cost_total", {{"source", "shortening"}}),
                     tokens * 3 / 1e6);
    EXPECT_EQ(metrics.value("quellbox_saved_cost_total", {{"source", "local_answers"}}), 0);
    EXPECT_EQ(metrics.value("quellbox_saved_cost_total", {{"source", "cache_hits"}}), 0);
    // big-1 at the prefix's prices; the failed call reported no usage, and the local model is free.
    EXPECT_DOUBLE_EQ(metrics.value("quellbox_upstream_cost_total"),
                     1'000'000 * 3 / 1e6 + 2'000'000 * 15 / 1e6);
}

TEST_F(MetricsEndpointTest, WithoutPricesNoMoneyIsShown) {
    start();
    const Exposition metrics = scrape();
    // Without a pricing section the money families have no samples at all, rather than zeros that
    // would read as free of charge. The token estimate below needs no prices and is still there.
    EXPECT_TRUE(metrics.all("quellbox_upstream_cost_total").empty());
    EXPECT_TRUE(metrics.all("quellbox_saved_cost_total").empty());
    EXPECT_EQ(metrics.value("quellbox_saved_tokens_estimated_total", {{"source", "shortening"}}), 0);
}

TEST_F(MetricsEndpointTest, OpenStreamsAndConnectionsGaugesFollowLiveTraffic) {
    auto gate = std::make_shared<Gate>();
    upstream_replies([gate](const RecordedRequest&) {
        return MockReply::gated_stream(gate,
                                       {{"data: {\"choices\":[]}\n\n"}, {"data: [DONE]\n\n", {}, true}});
    });
    start();

    TestClient streaming(proxy_->port());
    ASSERT_TRUE(streaming.send(ClientRequest{.method = "POST",
                                             .target = "/v1/chat/completions",
                                             .headers = {{"content-type", "application/json"}},
                                             .body = chat("m", true)}));
    ASSERT_TRUE(streaming.read_head());
    EXPECT_EQ(scrape().value("quellbox_open_streams"), 1);
    EXPECT_GE(scrape().value("quellbox_open_connections"), 2);

    gate->open();
    EXPECT_TRUE(streaming.finish_body().complete);
    EXPECT_TRUE(value_reaches("quellbox_open_streams", 0));
    streaming.close();
    EXPECT_TRUE(value_reaches("quellbox_open_connections", 1));  // only the scrape's own is left
}

TEST_F(MetricsEndpointTest, FollowsTheCrossOriginPolicyOfTheOtherRoutes) {
    start();
    TestClient client(proxy_->port());
    auto preflight = client.exchange(
        {.method = "OPTIONS",
         .target = "/metrics",
         .headers = {{"origin", "http://example.test"}, {"access-control-request-method", "GET"}}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 200u);
    EXPECT_EQ(preflight->header("access-control-allow-methods"), "GET,POST,OPTIONS");
    for (std::string_view target : {"/metrics", "/dashboard"}) {
        ClientResponse response = get(target);
        EXPECT_EQ(response.status, 200u) << target;
        EXPECT_EQ(response.header("access-control-allow-origin"), "*") << target;
    }
    EXPECT_EQ(get("/dashboard").header("content-type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace quellbox::testing
