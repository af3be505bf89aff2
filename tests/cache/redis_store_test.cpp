// The store in Redis, driven directly against a real redis-server of the test's own: what it keeps,
// under which Redis keys and for how long, the look-up by meaning, and how it rides out an outage.

#include "cache/redis_store.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"

namespace quellbox::cache {
namespace {

using testing::LogCapture;
using testing::RedisServer;

// The time is passed into each store call, in seconds, so a test moves the store's clock by adding
// to this number instead of sleeping. Redis itself still counts down in real time.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::chrono::seconds kTtl{60};

CacheKey key_of(std::string_view body) {
    return cache_key("http://upstream/v1/chat/completions", body, "Bearer a");
}

CachedAnswer answer_of(std::string body, AnswerKind kind = AnswerKind::Json) {
    return CachedAnswer{
        .kind = kind, .status = 200, .body = std::move(body), .prompt_tokens = 12, .completion_tokens = 5};
}

// The Redis key of another kind of record than an entry, named as RedisStore names them.
std::string redis_key(std::string_view kind, const CacheKey& key) {
    // entry_key supplies the encoded key behind a 15-character prefix; cutting that off and
    // putting another kind in front keeps this helper free of the encoding itself.
    constexpr std::string_view kEntry = "quellbox:entry:";
    return "quellbox:" + std::string(kind) + ":" + RedisStore::entry_key(key).substr(kEntry.size());
}

class RedisStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!RedisServer::program())
            GTEST_SKIP() << "redis-server is not installed (apt-get install redis-server)";
        // A write to a server that was killed must not end the test binary.
        std::signal(SIGPIPE, SIG_IGN);
        redis_ = std::make_unique<RedisServer>();
        ASSERT_TRUE(redis_->ready()) << "redis-server did not start";
    }

    config::RedisAddress address(unsigned db = 0) const { return {"127.0.0.1", redis_->port(), db}; }

    std::unique_ptr<RedisStore> open_store(std::uint64_t max_bytes = 1 << 20) const {
        // Retries come quickly, so that a test waiting for the server's return does not wait long.
        return std::make_unique<RedisStore>(
            RedisStoreSettings{.link = {.address = address(),
                                        .first_retry = std::chrono::milliseconds(5),
                                        .last_retry = std::chrono::milliseconds(20)},
                               .max_bytes = max_bytes,
                               .ttl = kTtl});
    }

    // The replies of one command sent to the server directly.
    RedisReply command(RedisCommand args) const {
        // A fresh connection for each command keeps these checks independent of the store's own
        // link. Failures are reported with EXPECT because ASSERT cannot be used in a function that
        // returns a value; the caller then gets an empty reply.
        auto connection = RedisConnection::open(address(), {});
        EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error());
        if (!connection) return {};
        auto replies = connection->run({&args, 1});
        EXPECT_TRUE(replies.has_value()) << (replies ? "" : replies.error());
        return replies ? replies->front() : RedisReply{};
    }

    // Made anew in SetUp for each test, so the key counts taken with KEYS and DBSIZE contain
    // nothing from another test.
    std::unique_ptr<RedisServer> redis_;
};

TEST_F(RedisStoreTest, KeepsBothKindsOfAnswerAndFollowsAnAlias) {
    auto store = open_store();
    const CachedAnswer json = answer_of(R"({"choices":[]})");
    const CachedAnswer stream = answer_of("data: {\"x\":1}\n\ndata: [DONE]\n\n", AnswerKind::Stream);
    const CacheKey forwarded = key_of("forwarded"), as_sent = key_of("as sent");
    ASSERT_EQ(store->put(forwarded, json, std::span(&as_sent, 1), kNow), PutResult::Stored);
    ASSERT_EQ(store->put(key_of("stream"), stream, {}, kNow), PutResult::Stored);

    EXPECT_EQ(store->get(forwarded, kNow).answer, json);
    // A look-up through the alias gives the same answer, and stored_under names the key the answer
    // really lies under, not the one asked for.
    const Found via_alias = store->get(as_sent, kNow);
    EXPECT_EQ(via_alias.answer, json);
    EXPECT_EQ(via_alias.stored_under, forwarded);
    EXPECT_EQ(store->get(key_of("stream"), kNow).answer, stream);
    EXPECT_FALSE(store->get(key_of("never stored"), kNow).answer);
    // A second store on the same server (another process) sees the same entries.
    EXPECT_EQ(open_store()->get(as_sent, kNow).answer, json);
}

TEST_F(RedisStoreTest, EveryKeyIsNamespacedAndExpiresWithTheTtl) {
    auto store = open_store();
    const CacheKey as_sent = key_of("as sent");
    const SemanticEntry semantic{key_of("shape"), {1.0f, 0.0f}};
    ASSERT_EQ(store->put(key_of("a"), answer_of("{}"), std::span(&as_sent, 1), kNow, &semantic),
              PutResult::Stored);

    const RedisReply keys = command({"KEYS", "*"});
    ASSERT_EQ(keys.elements.size(), 4u) << "answer, alias, embedding and shape";
    for (const RedisReply& key : keys.elements) {
        EXPECT_TRUE(key.text.starts_with("quellbox:")) << key.text;
        const long long left = command({"PTTL", key.text}).integer;
        EXPECT_GT(left, 0) << key.text;
        EXPECT_LE(left, std::chrono::milliseconds(kTtl).count()) << key.text;
        EXPECT_EQ(command({"GET", key.text}).text.find("Bearer"), std::string::npos);
    }
    EXPECT_EQ(command({"EXISTS", RedisStore::entry_key(key_of("a"))}).integer, 1);
    // An entry stored longer ago than this process's ttl is not served, even before Redis drops it.
    EXPECT_TRUE(store->get(key_of("a"), kNow + 59).answer);
    EXPECT_FALSE(store->get(key_of("a"), kNow + 60).answer);
    EXPECT_FALSE(store->get(as_sent, kNow + 60).answer);
}

TEST_F(RedisStoreTest, RefusesAnAnswerLargerThanATenthOfTheLimit) {
    auto store = open_store(100'000);
    // A tenth of 100,000 is 10,000, so this body is one byte too long by itself. The 9,000 bytes
    // of the next one leave room for whatever is stored along with a body.
    EXPECT_EQ(store->put(key_of("big"), answer_of(std::string(10'001, 'x')), {}, kNow), PutResult::TooLarge);
    EXPECT_EQ(store->put(key_of("small"), answer_of(std::string(9'000, 'x')), {}, kNow), PutResult::Stored);
    EXPECT_FALSE(store->get(key_of("big"), kNow).answer);
    // One key in the whole database means the refused answer left nothing behind.
    EXPECT_EQ(command({"DBSIZE"}).integer, 1);
}

TEST_F(RedisStoreTest, FindsTheMostSimilarLiveAnswerOfAShape) {
    auto store = open_store();
    const CacheKey shape = key_of("shape"), other_shape = key_of("other shape");
    // Measured as a cosine against the question {1, 0, 0}, close comes to about 0.995 and closer
    // to about 0.9998, so both pass the 0.9 threshold and the ranking decides.
    const SemanticEntry close{shape, {1.0f, 0.1f, 0.0f}}, closer{shape, {1.0f, 0.02f, 0.0f}};
    // This one equals the question exactly; it would win if the search did not stay within the
    // shape.
    const SemanticEntry elsewhere{other_shape, {1.0f, 0.0f, 0.0f}};
    ASSERT_EQ(store->put(key_of("closer"), answer_of("{}"), {}, kNow - 30, &closer), PutResult::Stored);
    ASSERT_EQ(store->put(key_of("close"), answer_of("{}"), {}, kNow, &close), PutResult::Stored);
    ASSERT_EQ(store->put(key_of("elsewhere"), answer_of("{}"), {}, kNow, &elsewhere), PutResult::Stored);

    const std::vector<float> asked{1.0f, 0.0f, 0.0f};
    EXPECT_EQ(store->nearest(shape, asked, 0.9, kNow), key_of("closer"));
    // closer was stored at kNow - 30 and is now 61 seconds old, past the ttl of 60, while close is
    // 31 seconds old.
    EXPECT_EQ(store->nearest(shape, asked, 0.9, kNow + 31), key_of("close"));
    EXPECT_FALSE(store->nearest(shape, std::vector<float>{0.0f, 1.0f, 0.0f}, 0.9, kNow));
    // A threshold of 0.0 would let even a weak match through, so the empty result is due to the
    // unknown shape.
    EXPECT_FALSE(store->nearest(key_of("no such shape"), asked, 0.0, kNow));
    EXPECT_FALSE(store->nearest(shape, std::vector<float>{1.0f, 0.0f}, 0.5, kNow));
    // Once Redis has dropped the closer answer's embedding, the other one of the shape is the nearest.
    command({"DEL", redis_key("embedding", key_of("closer"))});
    EXPECT_EQ(store->nearest(shape, asked, 0.9, kNow), key_of("close"));
}

TEST_F(RedisStoreTest, AShapeKeepsItsNewestAnswers) {
    auto store = open_store();
    const CacheKey shape = key_of("shape");
    for (int i = 0; i < 40; ++i) {
        const SemanticEntry entry{shape, {1.0f, static_cast<float>(i)}};
        ASSERT_EQ(store->put(key_of(std::to_string(i)), answer_of("{}"), {}, kNow + i, &entry),
                  PutResult::Stored);
    }
    const RedisReply members = command({"ZRANGE", redis_key("shape", shape), "0", "-1"});
    ASSERT_EQ(members.elements.size(), 32u);
    const CacheKey newest = key_of("39");
    EXPECT_EQ(members.elements.back().text,
              std::string(reinterpret_cast<const char*>(newest.data()), newest.size()));
    EXPECT_FALSE(store->nearest(shape, std::vector<float>{1.0f, 0.0f}, 0.99999, kNow + 40));
}

TEST_F(RedisStoreTest, AnOutageFindsNothingAndIsReportedOnceUntilTheServerIsBack) {
    LogCapture logs{log::kCache};
    auto store = open_store();
    ASSERT_EQ(store->put(key_of("a"), answer_of("{}"), {}, kNow), PutResult::Stored);
    redis_->stop();
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(store->get(key_of("a"), kNow).answer);
        EXPECT_EQ(store->put(key_of("b"), answer_of("{}"), {}, kNow), PutResult::Failed);
    }
    ASSERT_TRUE(redis_->start());
    // The link tries again after its back-off; the server came back empty.
    PutResult result = PutResult::Failed;
    for (int attempt = 0; attempt < 2000 && result != PutResult::Stored; ++attempt) {
        result = store->put(key_of("b"), answer_of("{}"), {}, kNow);
        if (result != PutResult::Stored) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(result, PutResult::Stored);
    EXPECT_TRUE(store->get(key_of("b"), kNow).answer);

    std::size_t warnings = 0, returns = 0;
    for (const testing::LogLine& line : logs.lines()) {
        if (line.level == spdlog::level::warn && line.text.find("unreachable") != std::string::npos)
            ++warnings;
        if (line.level == spdlog::level::info && line.text.find("is back") != std::string::npos) ++returns;
    }
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(returns, 1u);
}

TEST_F(RedisStoreTest, UsesTheDatabaseOfTheAddress) {
    auto store =
        std::make_unique<RedisStore>(RedisStoreSettings{.link = {.address = address(3)}, .ttl = kTtl});
    ASSERT_EQ(store->put(key_of("a"), answer_of("{}"), {}, kNow), PutResult::Stored);
    EXPECT_EQ(command({"DBSIZE"}).integer, 0);
    auto connection = RedisConnection::open(address(3), {});
    ASSERT_TRUE(connection.has_value());
    const RedisCommand size{"DBSIZE"};
    EXPECT_EQ(connection->run({&size, 1})->front().integer, 1);
}

}  // namespace
}  // namespace quellbox::cache
