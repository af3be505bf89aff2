// Pipeline::process on a real event loop, with the local LLM down so that the keyword classifier
// decides. The image stage is reached only by callers that hand images over, so it is driven from here.
#include "pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "support/loop_thread.hpp"
#include "support/mock_server.hpp"

namespace quellbox::pipeline {
namespace {

using types::ChatMessage;
using types::MessageRole;

// Lines "line from" ... "line n", each followed by a line feed.
std::string numbered(int n, int from = 1) {
    std::string text;
    for (int i = from; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

class PipelineProcess : public ::testing::Test {
  protected:
    // pipelines_ is declared after loop_ and would be destroyed first, with the loop still
    // running. Stopping the loop here keeps it from working on pipelines that are already gone.
    ~PipelineProcess() override { loop_.stop(); }

    types::PipelineResult process(config::Config config, types::ProcessRequest request) {
        config.llm.endpoint =
            "http://127.0.0.1:" + std::to_string(testing::refusing_port()) + "/v1/chat/completions";
        auto created = Pipeline::create(std::move(config), {loop_.executor()});
        if (!created) {
            ADD_FAILURE() << created.error().diagnostic();
            return {};
        }
        // Kept until the loop has stopped: the local LLM client lives on it.
        const Pipeline& pipeline = pipelines_.emplace_back(std::move(*created));
        auto result = loop_.run(pipeline.process(std::move(request)));
        if (!result) {
            ADD_FAILURE() << result.error().diagnostic();
            return {};
        }
        return std::move(*result);
    }

    std::vector<std::string> pipeline_lines() const {
        std::vector<std::string> texts;
        for (const testing::LogLine& line : log_.lines()) {
            // Compares the target as well, so the exact line counts in the tests are not upset by
            // other loggers.
            if (line.target == log::kPipeline) texts.push_back(line.text);
        }
        return texts;
    }

    testing::LogCapture log_{log::kPipeline};
    testing::LoopThread loop_;
    // A deque because emplace_back at its end leaves references to earlier elements valid, where a
    // vector may move them.
    std::deque<Pipeline> pipelines_;
};

TEST_F(PipelineProcess, RemoteRouteCompressesAndJudgesEveryImage) {
    const std::vector<ChatMessage> messages{
        {.role = MessageRole::system, .content = {numbered(30)}},
        {.role = MessageRole::user, .content = {"explain the architecture\n" + numbered(60)}},
    };
    types::ProcessRequest request{
        .messages = messages,
        .images = {{.path = "/p/docs/a.png"}, {.path = "/p/Assets/b.png"}, {.path = "/p/c.svg"}},
    };
    const types::PipelineResult result = process(config::Config{}, request);

    EXPECT_EQ(result.classification.intent, types::Intent::ARCHITECTURE);
    EXPECT_EQ(result.route, types::Route::REMOTE_ONLY);
    EXPECT_FALSE(result.is_local);
    EXPECT_TRUE(result.local_commands.empty());
    ASSERT_EQ(result.messages.size(), 2u);
    EXPECT_EQ(result.messages[0], messages[0]);
    EXPECT_EQ(result.messages[1].content.text_content(),
              "[Output truncated: 61 lines -> showing first 20 and last 10]\nexplain the architecture\n" +
                  numbered(19) + numbered(60, 51));
    // The system message is not compressed, so its bytes count neither way.
    const std::uint64_t original = messages[1].content.text_content().size();
    const std::uint64_t compressed = result.messages[1].content.text_content().size();
    EXPECT_EQ(result.compression, (types::CompressionSizes{.original_bytes = original,
                                                           .compressed_bytes = compressed,
                                                           .removed_by_kind = {original - compressed}}));
    EXPECT_EQ(result.compression.bytes_removed(), original - compressed);
    EXPECT_GT(original, compressed);
    EXPECT_EQ(result.image_results, (std::vector{types::ImageProcessingResult::compressed("/p/docs/a.png"),
                                                 types::ImageProcessingResult::dropped("/p/Assets/b.png"),
                                                 types::ImageProcessingResult::dropped("/p/c.svg")}));

    const std::vector<std::string> lines = pipeline_lines();
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Stage 1: Intent Classification");
    EXPECT_TRUE(lines[1].starts_with("LLM classification failed: ")) << lines[1];
    EXPECT_EQ(lines[2], "Stage 2-4: Context Compression & Prompt Engineering");
    EXPECT_EQ(lines[3], "Stage 5-8: Image Processing (3 images)");
    EXPECT_TRUE(lines[4].starts_with("Pipeline completed in ")) << lines[4];
    EXPECT_TRUE(lines[4].ends_with("ms, intent=ARCHITECTURE, route=remote_only")) << lines[4];
}

TEST_F(PipelineProcess, LocalRouteProposesCommandsAndKeepsTheMessages) {
    const std::vector<ChatMessage> messages{
        {.role = MessageRole::user, .content = {"list the files in src and count them\n" + numbered(40)}},
    };
    config::Config config;
    config.image_pipeline.enabled = false;
    const types::PipelineResult result =
        process(config, {.messages = messages, .images = {{.path = "/p/x.png"}}});

    EXPECT_EQ(result.classification.intent, types::Intent::SHELL);
    EXPECT_EQ(result.route, types::Route::LOCAL_ONLY);
    EXPECT_TRUE(result.is_local);
    EXPECT_EQ(result.messages, messages);
    EXPECT_EQ(result.compression, types::CompressionSizes{});  // nothing leaves, so nothing is cut
    EXPECT_EQ(result.local_commands,
              (std::vector<types::LocalCommand>{{.command = "ls", .args = {"-la", "src"}},
                                                {.command = "find", .args = {".", "-type", "f"}}}));
    // The image stage is off: no verdicts, no stage line.
    EXPECT_TRUE(result.image_results.empty());
    const std::vector<std::string> lines = pipeline_lines();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Stage 1: Intent Classification");
    EXPECT_TRUE(lines[2].ends_with("ms, intent=SHELL, route=local_only")) << lines[2];
}

}  // namespace
}  // namespace quellbox::pipeline
