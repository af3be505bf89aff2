// The response cache in Redis, with a redis-server of the test's own: proxies that share it (two
// processes of the real binary) share their answers (never across credentials), entries expire with
// the ttl, and an outage of Redis turns look-ups into misses, with one WARN line per outage, until it
// is back (on the in-process proxy).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cache/redis_connection.hpp"
#include "server/exposition_parser.hpp"
#include "server/proxy_fixture.hpp"
#include "server/stored_answers.hpp"
#include "support/redis_server.hpp"

namespace quellbox::testing {
namespace {

const HeaderList kJson = {{"content-type", "application/json"}, {"authorization", "Bearer a"}};
const HeaderList kOtherCredentials = {{"content-type", "application/json"}, {"authorization", "Bearer b"}};

std::string chat(std::string_view content) {
    return std::string(R"({"model":"m","temperature":0,"messages":[{"role":"user","content":")") +
           std::string(content) + R"("}]})";
}

std::string completion(std::size_t call, std::size_t padding = 0) {
    return R"({"id":"call-)" + std::to_string(call) + R"(","pad":")" + std::string(padding, 'p') +
           R"(","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":12,"total_tokens":42}})";
}

std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The database of the proxies' backend closes the address in both lines.
constexpr std::string_view kOutage = "/2 is unreachable";
constexpr std::string_view kBack = "/2 is back";

class RedisCacheTest : public ProxyFixture {
  protected:
    void SetUp() override {
        if (!RedisServer::program())
            GTEST_SKIP() << "redis-server is not installed (apt-get install redis-server)";
        redis_ = std::make_unique<RedisServer>();
        ASSERT_TRUE(redis_->ready()) << "redis-server did not start";
        upstream_replies([this](const RecordedRequest& request) {
            const std::size_t call = calls_.fetch_add(1) + 1;
            const bool huge = request.body.find("huge") != std::string::npos;
            return MockReply::full(200, completion(call, huge ? 120'000 : 0));
        });
    }

    ProxyOptions shared_cache(std::string_view cache_yaml = "") {
        return {.upstream_url = upstream_.url("/v1"),
                .llm_endpoint = local_.url("/v1/chat/completions"),
                .extra_yaml = "cache:\n  backend: \"" + redis_->url(2) + "\"\n" + std::string(cache_yaml)};
    }

    // Proxy: InProcessProxy or ProxyProcess.
    template <class Proxy>
    ClientResponse post_to(const Proxy& proxy, const std::string& body, const HeaderList& headers = kJson) {
        TestClient client(proxy.port());
        auto response = client.exchange(
            {.method = "POST", .target = "/v1/chat/completions", .headers = headers, .body = body});
        EXPECT_TRUE(response.has_value());
        return response.value_or(ClientResponse{});
    }

    template <class Proxy>
    bool wait_for_stored(const Proxy& proxy, double n) {
        return wait_for_stored_answers(proxy.port(), n);
    }

    // One command sent to the test's Redis directly, in the proxies' database.
    cache::RedisReply redis_command(cache::RedisCommand args) {
        auto connection = cache::RedisConnection::open({"127.0.0.1", redis_->port(), 2}, {});
        EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error());
        if (!connection) return {};
        auto replies = connection->run({&args, 1});
        EXPECT_TRUE(replies.has_value()) << (replies ? "" : replies.error());
        return replies ? replies->front() : cache::RedisReply{};
    }

    // Waits until the proxy's output holds `part` at least `n` times.
    bool wait_for_count(const InProcessProxy& proxy, std::string_view part, std::size_t n) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (occurrences(proxy.output(), part) < n) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::unique_ptr<RedisServer> redis_;
    std::atomic<std::size_t> calls_{0};
};

TEST_F(RedisCacheTest, TwoProxiesShareTheirAnswersButNotAcrossCredentials) {
    ProxyProcess first(shared_cache());
    ProxyProcess second(shared_cache());
    ASSERT_TRUE(first.ready() && second.ready());

    EXPECT_EQ(post_to(first, chat("why?")).header("x-quellbox-cache"), "miss");
    ASSERT_TRUE(wait_for_stored(first, 1));
    ClientResponse shared = post_to(second, chat("why?"));
    EXPECT_EQ(shared.header("x-quellbox-cache"), "hit");
    EXPECT_EQ(shared.body, completion(1));
    EXPECT_EQ(upstream_.requests().size(), 1u);

    ClientResponse other = post_to(second, chat("why?"), kOtherCredentials);
    EXPECT_EQ(other.header("x-quellbox-cache"), "miss");
    EXPECT_EQ(other.body, completion(2));
    EXPECT_EQ(upstream_.requests().size(), 2u);
}

TEST_F(RedisCacheTest, AnAnswerOverATenthOfTheSizeIsNotShared) {
    InProcessProxy proxy(shared_cache("  max-size-mb: 1\n"));
    ASSERT_TRUE(proxy.ready());
    post_to(proxy, chat("huge"));
    post_to(proxy, chat("small"));
    ASSERT_TRUE(wait_for_stored(proxy, 1));
    EXPECT_EQ(post_to(proxy, chat("small")).header("x-quellbox-cache"), "hit");
    EXPECT_EQ(post_to(proxy, chat("huge")).header("x-quellbox-cache"), "miss");
}

TEST_F(RedisCacheTest, EntriesExpireWithTheTtlAndHoldNoCredentials) {
    InProcessProxy proxy(shared_cache("  ttl-minutes: 1\n"));
    ASSERT_TRUE(proxy.ready());
    post_to(proxy, chat("why?"));
    ASSERT_TRUE(wait_for_stored(proxy, 1));

    const cache::RedisReply keys = redis_command({"KEYS", "*"});
    ASSERT_FALSE(keys.elements.empty());
    for (const cache::RedisReply& key : keys.elements) {
        EXPECT_TRUE(key.text.starts_with("quellbox:")) << key.text;
        const long long left = redis_command({"PTTL", key.text}).integer;
        EXPECT_GT(left, 0) << key.text;
        EXPECT_LE(left, 60'000) << key.text;
        EXPECT_EQ(key.text.find("Bearer"), std::string::npos);
        EXPECT_EQ(redis_command({"GET", key.text}).text.find("Bearer"), std::string::npos);
    }

    // The minute passes for Redis: every key runs out now.
    for (const cache::RedisReply& key : keys.elements) redis_command({"PEXPIRE", key.text, "1"});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const cache::RedisReply& key : keys.elements) {
        while (redis_command({"EXISTS", key.text}).integer != 0 &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ClientResponse again = post_to(proxy, chat("why?"));
    EXPECT_EQ(again.header("x-quellbox-cache"), "miss");
    EXPECT_EQ(again.body, completion(2));
}

TEST_F(RedisCacheTest, AParaphraseStoredByOneProxyAnswersTheOther) {
    MockServer embeddings([](const RecordedRequest& request) {
        const bool loop = request.body.find("loop") != std::string::npos;
        const std::string vector = request.body.find("never end") != std::string::npos ? "[1.0, 0.1, 0.0]"
                                   : loop                                              ? "[0.98, 0.2, 0.0]"
                                                                                       : "[0.0, 0.0, 1.0]";
        return MockReply::full(200, R"({"data":[{"embedding":)" + vector + "}]}");
    });
    const std::string semantic =
        "  similarity-threshold: 0.95\n  embedding-endpoint: \"" + embeddings.url("/v1/embeddings") + "\"\n";
    ProxyProcess first(shared_cache(semantic));
    ProxyProcess second(shared_cache(semantic));
    ASSERT_TRUE(first.ready() && second.ready());

    post_to(first, chat("why does my loop never end?"));
    ASSERT_TRUE(wait_for_stored(first, 1));
    ClientResponse paraphrase = post_to(second, chat("why won't my loop stop?"));
    EXPECT_EQ(paraphrase.header("x-quellbox-cache"), "hit");
    EXPECT_EQ(paraphrase.body, completion(1));
    EXPECT_EQ(post_to(second, chat("what is a closure?")).header("x-quellbox-cache"), "miss");
    EXPECT_EQ(upstream_.requests().size(), 2u);
}

TEST_F(RedisCacheTest, WhileRedisIsDownRequestsAreMissesWithOneWarningPerOutage) {
    InProcessProxy proxy(shared_cache());
    ASSERT_TRUE(proxy.ready());
    post_to(proxy, chat("why?"));
    ASSERT_TRUE(wait_for_stored(proxy, 1));
    ASSERT_EQ(post_to(proxy, chat("why?")).header("x-quellbox-cache"), "hit");

    redis_->stop();
    for (int i = 0; i < 4; ++i) {
        // Distinct questions: an identical one could be answered by the previous one still in flight.
        ClientResponse answer = post_to(proxy, chat("during the outage " + std::to_string(i)));
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("x-quellbox-cache"), "miss");
    }
    EXPECT_EQ(post_to(proxy, chat("why?")).status, 200u);
    EXPECT_EQ(upstream_.requests().size(), 6u);

    ASSERT_TRUE(redis_->start());
    // Redis came back empty: after the link's back-off an answer is stored again and then served.
    bool hit = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!hit && std::chrono::steady_clock::now() < give_up) {
        hit = post_to(proxy, chat("after the outage")).header("x-quellbox-cache") == "hit";
        if (!hit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(hit);
    ASSERT_TRUE(wait_for_count(proxy, kBack, 1));
    EXPECT_EQ(occurrences(proxy.output(), kOutage), 1u);

    // A second outage is a second event.
    redis_->stop();
    EXPECT_EQ(post_to(proxy, chat("during the second outage")).status, 200u);
    ASSERT_TRUE(wait_for_count(proxy, kOutage, 2));
    for (int i = 0; i < 3; ++i) post_to(proxy, chat("still down " + std::to_string(i)));
    EXPECT_EQ(occurrences(proxy.output(), kOutage), 2u);
    EXPECT_EQ(occurrences(proxy.output(), kBack), 1u);
}

}  // namespace
}  // namespace quellbox::testing
