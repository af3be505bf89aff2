// The store on the workstation, driven directly: what it keeps, for how long, what it gives up first
// when full, and how it recovers from a damaged or unusable directory.

#include "cache/response_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/scratch_dir.hpp"

namespace quellbox::cache {
namespace {

using testing::ScratchDir;

// A fixed time in seconds, handed to put, get and nearest. Expiry is then plain arithmetic on this
// value, and the tests need no waiting.
constexpr std::int64_t kNow = 1'800'000'000;

CacheKey key_of(std::string_view body) {
    return cache_key("http://upstream/v1/chat/completions", body, "Bearer a");
}

CachedAnswer answer_of(std::string body, AnswerKind kind = AnswerKind::Json) {
    return CachedAnswer{
        .kind = kind, .status = 200, .body = std::move(body), .prompt_tokens = 12, .completion_tokens = 5};
}

// A failed open is recorded as a test failure with its reason, and null is returned. The defaults,
// 1 MiB and one hour, are wide enough that tests about neither size nor age run into them.
std::unique_ptr<ResponseStore> open_store(const std::filesystem::path& dir, std::uint64_t max_bytes = 1 << 20,
                                          std::chrono::seconds ttl = std::chrono::minutes(60)) {
    auto opened = ResponseStore::open({.dir = dir, .max_bytes = max_bytes, .ttl = ttl});
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
    return opened ? std::move(opened->store) : nullptr;
}

TEST(CacheKeyTest, EveryPartOfTheRequestAndTheCredentialsTellKeysApart) {
    const CacheKey base = cache_key("http://u/v1/chat/completions", R"({"model":"m"})", "Bearer a");
    EXPECT_EQ(base, cache_key("http://u/v1/chat/completions", R"({"model":"m"})", "Bearer a"));
    EXPECT_NE(base, cache_key("http://v/v1/chat/completions", R"({"model":"m"})", "Bearer a"));
    EXPECT_NE(base, cache_key("http://u/v1/chat/completions", R"({"model":"n"})", "Bearer a"));
    EXPECT_NE(base, cache_key("http://u/v1/chat/completions", R"({"model":"m"})", "Bearer b"));
    EXPECT_NE(base, cache_key("http://u/v1/chat/completions", R"({"model":"m"})", std::nullopt));
    // Empty credentials and absent ones are different requests, so they must not share an answer.
    EXPECT_NE(cache_key("u", "b", ""), cache_key("u", "b", std::nullopt));
    // Where one part ends and the next begins is part of the key.
    EXPECT_NE(cache_key("ab", "c", std::nullopt), cache_key("a", "bc", std::nullopt));
}

TEST(ResponseStoreTest, KeepsBothKindsOfAnswerAndFollowsAnAlias) {
    ScratchDir dir;
    auto store = open_store(dir.path());
    const CachedAnswer json = answer_of(R"({"choices":[]})");
    const CachedAnswer stream = answer_of("data: {\"x\":1}\n\ndata: [DONE]\n\n", AnswerKind::Stream);
    const CacheKey forwarded = key_of("forwarded"), as_sent = key_of("as sent");
    // The span makes one alias out of a single key. An answer can so be found both by the request
    // as forwarded and by the request as the client sent it.
    ASSERT_EQ(store->put(forwarded, json, std::span(&as_sent, 1), kNow), PutResult::Stored);
    ASSERT_EQ(store->put(key_of("stream"), stream, {}, kNow), PutResult::Stored);

    EXPECT_EQ(store->get(forwarded, kNow).answer, json);
    const Found via_alias = store->get(as_sent, kNow);
    EXPECT_EQ(via_alias.answer, json);
    EXPECT_EQ(via_alias.stored_under, forwarded);
    EXPECT_EQ(store->get(key_of("stream"), kNow).answer, stream);
    EXPECT_FALSE(store->get(key_of("never stored"), kNow).answer);
    // Two answers and one alias: an alias counts as an entry of its own.
    EXPECT_EQ(store->usage().entries, 3u);
}

TEST(ResponseStoreTest, AnEntryExpiresItsTtlAfterItWasStored) {
    ScratchDir dir;
    auto store = open_store(dir.path(), 1 << 20, std::chrono::seconds(60));
    ASSERT_EQ(store->put(key_of("a"), answer_of("{}"), {}, kNow), PutResult::Stored);
    EXPECT_TRUE(store->get(key_of("a"), kNow + 59).answer);
    // The ttl is exclusive: at 59 seconds the entry is served, at 60 it is not. The expired flag
    // tells this case from a key that was never stored, which gives no answer either.
    const Found late = store->get(key_of("a"), kNow + 60);
    EXPECT_FALSE(late.answer);
    EXPECT_TRUE(late.expired);
    store->remove(key_of("a"));
    EXPECT_EQ(store->usage().entries, 0u);
    // Removal has to give back the bytes as well as the entry; a remainder would slowly use up the
    // limit.
    EXPECT_EQ(store->usage().bytes, 0u);
}

TEST(ResponseStoreTest, EvictsTheLeastRecentlyUsedEntriesWhenFull) {
    ScratchDir dir;
    const std::uint64_t max_bytes = 100'000;
    auto store = open_store(dir.path(), max_bytes);
    // Ten bodies take 95,000 bytes, which leaves 500 for the key and header of each; an eleventh
    // body would pass 100,000. Each is also below the limit for one answer, a tenth of the total.
    const std::string body(9'500, 'x');  // ten fit, with key and header
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(store->put(key_of(std::to_string(i)), answer_of(body), {}, kNow), PutResult::Stored);
    }
    // The oldest entry was used since, so the second oldest goes first.
    store->touch(key_of("0"));
    // After the touch the order of use is 1, 2, 3 to 9, then 0. This put pushes out 1 and the next
    // one pushes out 2. The entries share one store time, so age cannot explain the choice.
    ASSERT_EQ(store->put(key_of("10"), answer_of(body), {}, kNow), PutResult::Stored);
    ASSERT_EQ(store->put(key_of("11"), answer_of(body), {}, kNow), PutResult::Stored);

    EXPECT_TRUE(store->get(key_of("0"), kNow).answer);
    EXPECT_FALSE(store->get(key_of("1"), kNow).answer);
    EXPECT_FALSE(store->get(key_of("2"), kNow).answer);
    EXPECT_TRUE(store->get(key_of("3"), kNow).answer);
    EXPECT_TRUE(store->get(key_of("11"), kNow).answer);
    EXPECT_LE(store->usage().bytes, max_bytes);
    // Twelve were stored and two evicted. Fewer than ten would mean that more was given up than
    // the new entries needed.
    EXPECT_EQ(store->usage().entries, 10u);
}

TEST(ResponseStoreTest, RefusesAnAnswerLargerThanATenthOfTheLimit) {
    ScratchDir dir;
    auto store = open_store(dir.path(), 100'000);
    // The body is one byte over a tenth of the limit, 10,000. It is refused outright, and the
    // totals stay at zero.
    EXPECT_EQ(store->put(key_of("big"), answer_of(std::string(10'001, 'x')), {}, kNow), PutResult::TooLarge);
    EXPECT_FALSE(store->get(key_of("big"), kNow).answer);
    EXPECT_EQ(store->usage().entries, 0u);
}

TEST(ResponseStoreTest, ReplacingAnEntryKeepsTheTotalsRight) {
    ScratchDir dir;
    auto store = open_store(dir.path());
    ASSERT_EQ(store->put(key_of("a"), answer_of(std::string(1000, 'x')), {}, kNow), PutResult::Stored);
    const StoreUsage first = store->usage();
    // The new body has the same length, so both totals must come out unchanged. If the old record
    // were not subtracted first, bytes would nearly double.
    ASSERT_EQ(store->put(key_of("a"), answer_of(std::string(1000, 'y')), {}, kNow), PutResult::Stored);
    EXPECT_EQ(store->usage().entries, first.entries);
    EXPECT_EQ(store->usage().bytes, first.bytes);
    EXPECT_EQ(store->get(key_of("a"), kNow).answer->body, std::string(1000, 'y'));
}

TEST(ResponseStoreTest, FindsTheMostSimilarLiveAnswerOfAShape) {
    ScratchDir dir;
    auto store = open_store(dir.path(), 1 << 20, std::chrono::seconds(60));
    const CacheKey shape = key_of("shape"), other_shape = key_of("other shape");
    // Taken as cosines against {1, 0, 0}, these are about 0.995 and 0.9998: both above the 0.9
    // asked for below, so the better one has to be picked and not just the first that passes.
    const SemanticEntry close{shape, {1.0f, 0.1f, 0.0f}}, closer{shape, {1.0f, 0.02f, 0.0f}};
    // A perfect match for the question, but under another shape, so it must never be the result.
    const SemanticEntry elsewhere{other_shape, {1.0f, 0.0f, 0.0f}};
    ASSERT_EQ(store->put(key_of("closer"), answer_of("{}"), {}, kNow - 30, &closer), PutResult::Stored);
    ASSERT_EQ(store->put(key_of("close"), answer_of("{}"), {}, kNow, &close), PutResult::Stored);
    ASSERT_EQ(store->put(key_of("elsewhere"), answer_of("{}"), {}, kNow, &elsewhere), PutResult::Stored);

    const std::vector<float> asked{1.0f, 0.0f, 0.0f};
    EXPECT_EQ(store->nearest(shape, asked, 0.9, kNow), key_of("closer"));
    // Once the closer answer has expired, the other one of the shape is the nearest.
    EXPECT_EQ(store->nearest(shape, asked, 0.9, kNow + 31), key_of("close"));
    // At right angles to the question used above: the cosines fall to about 0.1 and 0.02, well
    // under the threshold.
    EXPECT_FALSE(store->nearest(shape, std::vector<float>{0.0f, 1.0f, 0.0f}, 0.9, kNow));
    // With the threshold at 0.0, a missing shape is what leaves this without a result.
    EXPECT_FALSE(store->nearest(key_of("no such shape"), asked, 0.0, kNow));
    // A different length of embedding is never similar.
    EXPECT_FALSE(store->nearest(shape, std::vector<float>{1.0f, 0.0f}, 0.5, kNow));
}

TEST(ResponseStoreTest, SurvivesReopening) {
    ScratchDir dir;
    // The store is a temporary and is destroyed at the end of this statement, so the directory is
    // closed before it is opened again. LMDB does not allow one process to have the same
    // environment open twice.
    open_store(dir.path())->put(key_of("a"), answer_of("{\"kept\":true}"), {}, kNow);
    auto reopened = open_store(dir.path());
    EXPECT_EQ(reopened->get(key_of("a"), kNow).answer, answer_of("{\"kept\":true}"));
}

TEST(ResponseStoreTest, MovesADamagedStoreAsideAndStartsAfresh) {
    ScratchDir dir;
    // data.mdb is the name LMDB gives its data file; filling it with one repeated byte leaves no
    // valid header for it to read.
    dir.write("data.mdb", std::string(8192, '\x5a'));
    auto opened = ResponseStore::open({.dir = dir.path()});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // moved_aside is set when a damaged store was found, and holds the place it went to. The old
    // file is kept, not deleted, and the fresh store works at once.
    ASSERT_TRUE(opened->moved_aside);
    EXPECT_TRUE(std::filesystem::exists(*opened->moved_aside));
    EXPECT_EQ(opened->store->put(key_of("a"), answer_of("{}"), {}, kNow), PutResult::Stored);
    EXPECT_TRUE(opened->store->get(key_of("a"), kNow).answer);
}

TEST(ResponseStoreTest, AnUnusableDirectoryIsAnError) {
    ScratchDir dir;
    const auto file = dir.write("not-a-directory", "x");
    // The parent is a regular file, so the directory cannot be created, whoever runs the test.
    EXPECT_FALSE(ResponseStore::open({.dir = file / "cache"}).has_value());
    if (::geteuid() != 0) {  // root writes anywhere
        const auto locked = dir.path() / "locked";
        std::filesystem::create_directory(locked);
        ::chmod(locked.c_str(), 0500);
        // Mode 0500 lets the owner list and enter the directory but not create files in it.
        EXPECT_FALSE(ResponseStore::open({.dir = locked}).has_value());
    }
}

}  // namespace
}  // namespace quellbox::cache
