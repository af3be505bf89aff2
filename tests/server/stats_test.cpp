#include "server/stats.hpp"

#include <gtest/gtest.h>

#include "server/app_state.hpp"
#include "server/read_only_handlers.hpp"

namespace quellbox::server {
namespace {

TEST(StatsTest, FreshStateShowsZerosSortedCompact) {
    AppState state;
    EXPECT_EQ(
        stats_json(state),
        R"({"image_pipeline_enabled":true,)"
        R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
        R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
        R"("local":{"input_tokens_estimated":0,"requests":0},)"
        R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions","per_model":{},)"
        R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
        R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
        R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
        R"("requests_processed":0,"tool_execution_enabled":true,"upstream":"https://api.openai.com/v1"})");
}

TEST(StatsTest, RecordOperationsRaiseTheirCountersAndTotals) {
    AppState state;
    state.config.image_pipeline.enabled = false;
    state.requests_processed->write([](std::uint64_t& n) { n = 7; });
    state.stats->write([](Stats& s) {
        s.record_llm("local", 3, 4);
        s.record_remote("m", 10, 5);
        s.record_bypass("m", 0, 0);
        s.record_stream("M");
        s.record_llm_stream("local");
        s.llm_stream_input_tokens += 100;
        s.remote_stream_output_tokens += 1000;
        s.local_requests += 1;
        s.local_input_tokens_estimated += 6;
        s.remote_stream_mid_errors += 2;
    });
    EXPECT_EQ(
        stats_json(state),
        R"({"image_pipeline_enabled":false,)"
        R"("llm":{"input_tokens":3,"output_tokens":4,"requests":1,"stream_input_tokens":100,)"
        R"("stream_output_tokens":0,"stream_requests":1,"total_tokens":107},)"
        R"("local":{"input_tokens_estimated":6,"requests":1},)"
        R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions","per_model":{)"
        R"("M":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_requests":1,"total_tokens":0},)"
        R"("local":{"input_tokens":3,"output_tokens":4,"requests":1,"stream_requests":1,"total_tokens":7},)"
        R"("m":{"input_tokens":10,"output_tokens":5,"requests":2,"stream_requests":0,"total_tokens":15}},)"
        R"("remote":{"bypass_requests":1,"input_tokens":10,"output_tokens":5,"requests":1,)"
        R"("stream_input_tokens":0,"stream_mid_errors":2,"stream_output_tokens":1000,"stream_requests":1,)"
        R"("total_input_tokens":10,"total_output_tokens":1005,"total_tokens":1015},)"
        R"("requests_processed":7,"tool_execution_enabled":true,"upstream":"https://api.openai.com/v1"})");
}

TEST(ReadOnlyHandlersTest, ModelsAndHealthBodies) {
    AppState state;
    state.config.llm.model = "local-\"model\"";
    http::Response models = models_handler(state);
    EXPECT_EQ(models.status, 200u);
    EXPECT_EQ(models.headers.find("content-type"), "application/json");
    EXPECT_EQ(
        models.body,
        R"({"data":[{"created":1700000000,"id":"local-\"model\"","object":"model","owned_by":"quellbox"}],)"
        R"("object":"list"})");
    EXPECT_EQ(health_handler().body, R"({"service":"quellbox","status":"healthy","version":"0.1.0"})");
}

}  // namespace
}  // namespace quellbox::server
