// The response cache through the in-process proxy: what is served from it, what never is, and how the
// store behaves across restarts, expiry, its size limit, damage and identical requests in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cache/response_store.hpp"
#include "server/exposition_parser.hpp"
#include "server/proxy_fixture.hpp"
#include "server/stored_answers.hpp"
#include "support/scratch_dir.hpp"

namespace quellbox::testing {
namespace {

const HeaderList kJson = {{"content-type", "application/json"}, {"authorization", "Bearer a"}};

std::string chat(std::string_view content, std::string_view extra = R"(,"temperature":0)") {
    return std::string(R"({"model":"m","messages":[{"role":"user","content":")") + std::string(content) +
           R"("}])" + std::string(extra) + "}";
}

std::string stream_chat(std::string_view content) {
    return chat(content, R"(,"temperature":0,"stream":true)");
}

HeaderList with(HeaderList headers, std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
}

// An answer that names the upstream call it came from, so a test sees which call a hit replays.
std::string completion(std::size_t call, std::size_t padding = 0) {
    return R"({"id":"call-)" + std::to_string(call) + R"(","pad":")" + std::string(padding, 'p') +
           R"(","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":12,"total_tokens":42}})";
}

const std::vector<std::string> kEvents = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\n\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\r\n\r\n",
    ": keep-alive\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":20,\"completion_tokens\":5}}\n\n",
    "data: [DONE]\n\n",
};

std::string all_events() {
    std::string all;
    for (const std::string& event : kEvents) all += event;
    return all;
}

class ResponseCacheTest : public ProxyFixture {
  protected:
    ResponseCacheTest() {
        upstream_replies([this](const RecordedRequest& request) {
            const std::size_t call = calls_.fetch_add(1) + 1;
            if (request.body.find(R"("stream":true)") != std::string::npos) {
                std::vector<MockPiece> pieces;
                for (const std::string& event : kEvents) pieces.push_back({event});
                return MockReply::stream(std::move(pieces));
            }
            return MockReply::full(200, completion(call));
        });
    }

    // Starts a proxy whose cache lives in the fixture's directory, so that it outlives the proxy.
    void start_cached(std::string_view cache_yaml = "") {
        start({.extra_yaml =
                   "cache:\n  cache-dir: \"" + cache_dir().string() + "\"\n" + std::string(cache_yaml)});
    }
    std::filesystem::path cache_dir() const { return dir_.path() / "cache"; }

    Exposition metrics() {
        TestClient client(proxy_->port());
        auto response = client.exchange({.method = "GET", .target = "/metrics"});
        auto parsed = parse_exposition(response ? response->body : "");
        EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
        return parsed.value_or(Exposition{});
    }

    bool wait_for_stored(double n) { return wait_for_stored_answers(proxy_->port(), n); }

    std::atomic<std::size_t> calls_{0};
    ScratchDir dir_;
};

TEST_F(ResponseCacheTest, ASecondIdenticalRequestIsAnsweredWithoutTheUpstream) {
    start_cached();
    ClientResponse first = post_chat(chat("why?"), kJson);
    ClientResponse second = post_chat(chat("why?"), kJson);

    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.header("x-quellbox-cache"), "miss");
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.header("x-quellbox-cache"), "hit");
    EXPECT_EQ(second.header("x-quellbox-route"), "cached");
    EXPECT_EQ(second.header("content-type"), "application/json");
    EXPECT_EQ(second.body, completion(1));
    EXPECT_EQ(upstream_.requests().size(), 1u);

    const Exposition counted = metrics();
    EXPECT_EQ(counted.value("quellbox_cache_hits_total"), 1);
    EXPECT_EQ(counted.value("quellbox_cache_misses_total"), 1);
    EXPECT_EQ(counted.value("quellbox_cache_tokens_saved_total"), 42);
    EXPECT_EQ(counted.value("quellbox_saved_tokens_estimated_total", {{"source", "cache_hits"}}), 42);
    // Only the upstream's own answer is counted as traffic.
    EXPECT_EQ(counter("remote", "requests"), 1u);
}

struct RepeatCase {
    std::string name;
    std::string first_body;
    HeaderList first_headers;
    std::string second_body;
    HeaderList second_headers;
    std::size_t upstream_calls;
    std::optional<std::string> second_cache_header;
};

class ResponseCacheRepeatTest : public ResponseCacheTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(ResponseCacheRepeatTest, TheSecondRequestGoesUpstreamOnlyWhenItMay) {
    const RepeatCase& c = GetParam();
    start_cached();
    ClientResponse first = post_chat(c.first_body, c.first_headers);
    ClientResponse second = post_chat(c.second_body, c.second_headers);
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(second.status, 200u);
    EXPECT_TRUE(second.complete);
    EXPECT_EQ(upstream_.requests().size(), c.upstream_calls);
    EXPECT_EQ(second.header("x-quellbox-cache"), c.second_cache_header);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseCacheRepeatTest,
    ::testing::Values(
        RepeatCase{"OtherCredentials",
                   chat("why?"),
                   kJson,
                   chat("why?"),
                   {{"content-type", "application/json"}, {"authorization", "Bearer b"}},
                   2,
                   "miss"},
        RepeatCase{"NoCredentialsAfterSome",
                   chat("why?"),
                   kJson,
                   chat("why?"),
                   {{"content-type", "application/json"}},
                   2,
                   "miss"},
        RepeatCase{"OtherMessages", chat("why?"), kJson, chat("why not?"), kJson, 2, "miss"},
        RepeatCase{"TemperatureOne", chat("why?", R"(,"temperature":1)"), kJson,
                   chat("why?", R"(,"temperature":1)"), kJson, 2, std::nullopt},
        RepeatCase{"NoTemperature", chat("why?", ""), kJson, chat("why?", ""), kJson, 2, std::nullopt},
        RepeatCase{"ThreeChoices", chat("why?", R"(,"temperature":0,"n":3)"), kJson,
                   chat("why?", R"(,"temperature":0,"n":3)"), kJson, 2, std::nullopt},
        RepeatCase{"OneChoiceNamed", chat("why?", R"(,"temperature":0,"n":1)"), kJson,
                   chat("why?", R"(,"temperature":0,"n":1)"), kJson, 1, "hit"},
        RepeatCase{"ForcedAtTemperatureOne", chat("why?", R"(,"temperature":1)"),
                   with(kJson, "x-quellbox-cache", "force"), chat("why?", R"(,"temperature":1)"),
                   with(kJson, "x-quellbox-cache", "force"), 1, "hit"},
        RepeatCase{"NoStore", chat("why?"), with(kJson, "cache-control", "no-store"), chat("why?"),
                   with(kJson, "cache-control", "max-age=0, No-Store"), 2, std::nullopt},
        RepeatCase{"NoStoreOnlyOnTheSecond", chat("why?"), kJson, chat("why?"),
                   with(kJson, "cache-control", "no-store"), 2, std::nullopt},
        RepeatCase{"NoCache", chat("why?"), kJson, chat("why?"), with(kJson, "cache-control", "no-cache"), 2,
                   "miss"},
        RepeatCase{"StreamAfterJson", chat("why?"), kJson, stream_chat("why?"), kJson, 2, "miss"},
        RepeatCase{"JsonAfterStream", stream_chat("why?"), kJson, chat("why?"), kJson, 2, "miss"},
        RepeatCase{"Bypassed", chat("why?"), with(kJson, "x-quellbox-bypass", "true"), chat("why?"),
                   with(kJson, "x-quellbox-bypass", "true"), 2, std::nullopt}),
    [](const ::testing::TestParamInfo<RepeatCase>& info) { return info.param.name; });

TEST_F(ResponseCacheTest, NoCacheStoresTheFreshAnswerForLaterRequests) {
    start_cached();
    post_chat(chat("why?"), kJson);
    ClientResponse fresh = post_chat(chat("why?"), with(kJson, "cache-control", "no-cache"));
    // The fresh answer replaces the stored one off the request's path.
    ASSERT_TRUE(wait_for_stored(2));
    ClientResponse later = post_chat(chat("why?"), kJson);
    EXPECT_EQ(fresh.body, completion(2));
    EXPECT_EQ(later.header("x-quellbox-cache"), "hit");
    EXPECT_EQ(later.body, completion(2));
    EXPECT_EQ(upstream_.requests().size(), 2u);
}

TEST_F(ResponseCacheTest, AStreamIsStoredAndReplayedByteForByte) {
    start_cached();
    ClientResponse first = post_chat(stream_chat("why?"), kJson);
    ClientResponse second = post_chat(stream_chat("why?"), kJson);
    ASSERT_TRUE(first.complete);
    EXPECT_EQ(first.body, all_events());
    EXPECT_EQ(first.header("x-quellbox-cache"), "miss");
    EXPECT_TRUE(second.complete);
    EXPECT_EQ(second.body, all_events());
    EXPECT_EQ(second.header("x-quellbox-cache"), "hit");
    EXPECT_EQ(second.header("content-type"), "text/event-stream");
    EXPECT_EQ(upstream_.requests().size(), 1u);
    EXPECT_EQ(metrics().value("quellbox_cache_tokens_saved_total"), 25);
}

TEST_F(ResponseCacheTest, AStreamThatBrokeOffOrNeverFinishedIsNotStored) {
    upstream_replies([this](const RecordedRequest&) {
        switch (calls_.fetch_add(1)) {
            case 0:
                return MockReply::reset(all_events(), kEvents[0].size() + kEvents[1].size());
            case 1:
                return MockReply::stream({{kEvents[0]}, {kEvents[1]}});  // ends without [DONE]
            default:
                return MockReply::stream({{all_events()}});
        }
    });
    start_cached();
    ClientResponse broken = post_chat(stream_chat("why?"), kJson);
    EXPECT_FALSE(broken.complete);
    ClientResponse unfinished = post_chat(stream_chat("why?"), kJson);
    EXPECT_EQ(unfinished.header("x-quellbox-cache"), "miss");
    ClientResponse whole = post_chat(stream_chat("why?"), kJson);
    EXPECT_EQ(whole.header("x-quellbox-cache"), "miss");
    EXPECT_EQ(whole.body, all_events());
    ClientResponse replayed = post_chat(stream_chat("why?"), kJson);
    EXPECT_EQ(replayed.header("x-quellbox-cache"), "hit");
    EXPECT_EQ(replayed.body, all_events());
    EXPECT_EQ(upstream_.requests().size(), 3u);
}

TEST_F(ResponseCacheTest, TheCacheOutlivesARestartButNotItsTtl) {
    start_cached();
    post_chat(chat("why?"), kJson);
    post_chat(chat("how?"), kJson);
    ASSERT_TRUE(wait_for_stored(2));
    // Answers are keyed by the request as the proxy writes it (numbers in its own spelling), whatever
    // spelling the client used and the upstream received.
    const std::string written =
        R"({"model":"m","messages":[{"role":"user","content":"why?"}],"temperature":0.0})";
    proxy_.reset();

    // The first entry is made older than the ttl, as if it had been stored an hour ago.
    {
        auto opened = cache::ResponseStore::open({.dir = cache_dir()});
        ASSERT_TRUE(opened.has_value());
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const cache::CacheKey key =
            cache::cache_key(upstream_.url("/v1/chat/completions"), written, "Bearer a");
        ASSERT_TRUE(opened->store->get(key, now).answer) << "the key is computed as the proxy does";
        opened->store->put(key, {.body = completion(1)}, {}, now - 61 * 60);
    }

    start_cached("  ttl-minutes: 60\n");
    ClientResponse kept = post_chat(chat("how?"), kJson);
    EXPECT_EQ(kept.header("x-quellbox-cache"), "hit");
    EXPECT_EQ(kept.body, completion(2));
    ClientResponse expired = post_chat(chat("why?"), kJson);
    EXPECT_EQ(expired.header("x-quellbox-cache"), "miss");
    EXPECT_EQ(expired.body, completion(3));
}

TEST_F(ResponseCacheTest, TwoProxiesOnOneCacheDirectoryShareTheirAnswers) {
    start_cached();
    ProxyProcess second({.upstream_url = upstream_.url("/v1"),
                         .llm_endpoint = local_.url("/v1/chat/completions"),
                         .extra_yaml = "cache:\n  cache-dir: \"" + cache_dir().string() + "\"\n"});
    ASSERT_TRUE(second.ready());
    post_chat(chat("why?"), kJson);
    ASSERT_TRUE(wait_for_stored(1));
    TestClient client(second.port());
    auto answer = client.exchange(
        {.method = "POST", .target = "/v1/chat/completions", .headers = kJson, .body = chat("why?")});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("x-quellbox-cache"), "hit");
    EXPECT_EQ(answer->body, completion(1));
    EXPECT_EQ(upstream_.requests().size(), 1u);
}

TEST_F(ResponseCacheTest, EvictsTheOldestAnswersAtTheSizeLimitAndSkipsOversizedOnes) {
    upstream_replies([this](const RecordedRequest& request) {
        const std::size_t call = calls_.fetch_add(1) + 1;
        const bool huge = request.body.find("huge") != std::string::npos;
        return MockReply::full(200, completion(call, huge ? 120'000 : 60'000));
    });
    start_cached("  max-size-mb: 1\n");
    post_chat(chat("huge"), kJson);  // over a tenth of the limit
    for (int i = 0; i < 30; ++i) post_chat(chat("question " + std::to_string(i)), kJson);
    ASSERT_TRUE(wait_for_stored(30));

    const Exposition counted = metrics();
    EXPECT_LE(counted.value("quellbox_cache_bytes"), 1 << 20);
    // Each answer has an alias under the bytes it was asked with: all 30 kept would be 60 entries.
    EXPECT_LT(counted.value("quellbox_cache_entries"), 60);
    EXPECT_EQ(post_chat(chat("question 29"), kJson).header("x-quellbox-cache"), "hit");
    EXPECT_EQ(post_chat(chat("question 0"), kJson).header("x-quellbox-cache"), "miss");
    EXPECT_EQ(post_chat(chat("huge"), kJson).header("x-quellbox-cache"), "miss");
}

TEST_F(ResponseCacheTest, IdenticalRequestsInFlightMakeOneUpstreamCall) {
    auto gate = std::make_shared<Gate>();
    upstream_replies([gate](const RecordedRequest&) {
        return MockReply::gated_stream(gate, {{completion(1), {}, true}});
    });
    start_cached();
    constexpr int kRequests = 16;
    std::vector<ClientResponse> answers(kRequests);
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([&, i] { answers[i] = post_chat(chat("why?"), kJson); });
    }
    ASSERT_TRUE(upstream_.wait_for_requests(1));
    // Every other request waits for the first one's answer before the upstream may give it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    constexpr std::string_view kWaiting = "Waiting for the answer of an identical request in flight";
    auto waiting = [&] {
        const std::string out = proxy_->output();
        int n = 0;
        for (auto at = out.find(kWaiting); at != std::string::npos; at = out.find(kWaiting, at + 1)) ++n;
        return n;
    };
    while (waiting() < kRequests - 1 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    gate->open();
    for (std::thread& client : clients) client.join();

    EXPECT_EQ(upstream_.requests().size(), 1u);
    for (const ClientResponse& answer : answers) {
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, completion(1));
    }
    const Exposition counted = metrics();
    EXPECT_EQ(counted.value("quellbox_cache_hits_total"), kRequests - 1);
    EXPECT_EQ(counted.value("quellbox_cache_misses_total"), 1);
}

TEST_F(ResponseCacheTest, ADamagedStoreIsMovedAsideAndTheCacheStartsAfresh) {
    dir_.write("cache/data.mdb", std::string(16384, 'Z'));
    start_cached();
    EXPECT_TRUE(proxy_->wait_for_output("moved aside"));
    post_chat(chat("why?"), kJson);
    EXPECT_EQ(post_chat(chat("why?"), kJson).header("x-quellbox-cache"), "hit");
    bool kept_aside = false;
    for (const auto& entry : std::filesystem::directory_iterator(cache_dir())) {
        kept_aside |= entry.path().filename().string().starts_with("data.mdb.damaged-");
    }
    EXPECT_TRUE(kept_aside);
}

TEST_F(ResponseCacheTest, AnUnusableCacheDirectoryLeavesTheProxyServingWithoutACache) {
    const auto file = dir_.write("plain-file", "x");
    start({.extra_yaml = "cache:\n  cache-dir: \"" + (file / "cache").string() + "\"\n"});
    ClientResponse first = post_chat(chat("why?"), kJson);
    ClientResponse second = post_chat(chat("why?"), kJson);
    EXPECT_EQ(second.status, 200u);
    EXPECT_FALSE(second.header("x-quellbox-cache"));
    EXPECT_EQ(upstream_.requests().size(), 2u);
    const std::string out = proxy_->output();
    const std::string warning = "Response cache disabled";
    EXPECT_NE(out.find(warning), std::string::npos);
    EXPECT_EQ(out.find(warning), out.rfind(warning)) << "one WARN line";
}

}  // namespace
}  // namespace quellbox::testing
