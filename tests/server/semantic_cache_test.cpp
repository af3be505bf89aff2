// The response cache's look-up by meaning through the in-process proxy, with a mock embeddings endpoint:
// a conversation that differs from a stored one only in the wording of its latest user message is
// answered from the cache when the two texts' embeddings are close enough, and by the upstream when
// they are not, when anything else differs, or when the embeddings endpoint fails.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "server/proxy_fixture.hpp"
#include "server/stored_answers.hpp"
#include "support/scratch_dir.hpp"

namespace quellbox::testing {
namespace {

const HeaderList kJson = {{"content-type", "application/json"}, {"authorization", "Bearer a"}};

std::string chat(std::string_view question, std::string_view system = "Be brief.") {
    return std::string(R"({"model":"m","temperature":0,"messages":[{"role":"system","content":")") +
           std::string(system) + R"("},{"role":"user","content":")" + std::string(question) + R"("}]})";
}

std::string completion(std::size_t call) {
    return R"({"id":"call-)" + std::to_string(call) +
           R"(","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":12,"total_tokens":42}})";
}

// Embeddings chosen by the test: the cosine of the first two is about 0.995, of the first and the
// third 0.
const std::map<std::string, std::string> kEmbeddings = {
    {"why does my loop never end?", "[1.0, 0.1, 0.0]"},
    {"why won't my loop stop?", "[0.98, 0.2, 0.0]"},
    {"what is a closure?", "[0.0, 0.0, 1.0]"},
};

class SemanticCacheTest : public ProxyFixture {
  protected:
    SemanticCacheTest() {
        upstream_replies(
            [this](const RecordedRequest&) { return MockReply::full(200, completion(++calls_)); });
    }

    void start_semantic(const std::string& endpoint) {
        start({.extra_yaml = "cache:\n  cache-dir: \"" + (dir_.path() / "cache").string() +
                             "\"\n  similarity-threshold: 0.95\n  embedding-endpoint: \"" + endpoint +
                             "\"\n"});
    }

    std::atomic<std::size_t> calls_{0};
    ScratchDir dir_;
    MockServer embeddings_{[](const RecordedRequest& request) {
        for (const auto& [text, vector] : kEmbeddings) {
            if (request.body.find(text) != std::string::npos) {
                return MockReply::full(200, R"({"object":"list","data":[{"object":"embedding","index":0,)"
                                            R"("embedding":)" +
                                                vector + "}]}");
            }
        }
        return MockReply::full(404, R"({"error":"unknown text"})");
    }};
};

TEST_F(SemanticCacheTest, AnswersAParaphraseOfAStoredQuestionAndNothingElse) {
    start_semantic(embeddings_.url("/v1/embeddings"));
    ClientResponse stored = post_chat(chat("why does my loop never end?"), kJson);
    // A paraphrase is found in the store, not among the answers in flight.
    ASSERT_TRUE(wait_for_stored_answers(proxy_->port(), 1));
    ClientResponse paraphrase = post_chat(chat("why won't my loop stop?"), kJson);
    ClientResponse unrelated = post_chat(chat("what is a closure?"), kJson);
    ClientResponse other_system = post_chat(chat("why won't my loop stop?", "Be thorough."), kJson);

    EXPECT_EQ(stored.header("x-quellbox-cache"), "miss");
    EXPECT_EQ(paraphrase.header("x-quellbox-cache"), "hit");
    EXPECT_EQ(paraphrase.body, completion(1));
    EXPECT_EQ(unrelated.header("x-quellbox-cache"), "miss");
    EXPECT_EQ(unrelated.body, completion(2));
    EXPECT_EQ(other_system.header("x-quellbox-cache"), "miss");
    EXPECT_EQ(upstream_.requests().size(), 3u);

    ASSERT_FALSE(embeddings_.requests().empty());
    const RecordedRequest asked = embeddings_.requests()[0];
    EXPECT_EQ(asked.target, "/v1/embeddings");
    EXPECT_NE(asked.body.find(R"("input":"why does my loop never end?")"), std::string::npos);
}

TEST_F(SemanticCacheTest, WithoutEmbeddingsTheExactCacheAloneApplies) {
    start_semantic("http://127.0.0.1:" + std::to_string(refusing_port()) + "/v1/embeddings");
    post_chat(chat("why does my loop never end?"), kJson);
    ASSERT_TRUE(wait_for_stored_answers(proxy_->port(), 1));
    EXPECT_EQ(post_chat(chat("why won't my loop stop?"), kJson).header("x-quellbox-cache"), "miss");
    EXPECT_EQ(post_chat(chat("why does my loop never end?"), kJson).header("x-quellbox-cache"), "hit");
    EXPECT_EQ(upstream_.requests().size(), 2u);
}

}  // namespace
}  // namespace quellbox::testing
