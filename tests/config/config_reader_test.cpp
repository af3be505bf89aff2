#include "config/config_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quellbox::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One accepted document. A new row needs a unique name made of letters, digits or underscores,
// since the suite hands it to GoogleTest as part of the test name.
struct ReadCase {
    std::string name;
    std::string yaml;
    // Runs only after the read has succeeded, so a check can use the record without testing for an
    // error first.
    std::function<void(const Config&)> check;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// place of a dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

// Needs no state of its own: each row is read afresh from its text, so rows can't influence one
// another.
class ReadsValues : public ::testing::TestWithParam<ReadCase> {};

// One body serves the whole table below; what differs per row is the text and the function that
// inspects the result.
TEST_P(ReadsValues, IntoTheRecord) {
    auto config = read_config(GetParam().yaml);
    // Has to be an ASSERT: it leaves the test before `*config` is dereferenced on a failed read,
    // and shows the reader's message as the reason.
    ASSERT_TRUE(config.has_value()) << config.error().message;
    // EXPECT failures inside the function are charged to the running test, so the function needs
    // no return value.
    GetParam().check(*config);
}

// Everything except what `change` touches must still be the section default.
void expect_defaults_except(const Config& config, const std::function<void(Config&)>& change) {
    // Starts from a default-constructed record, the same thing that an input without any known key
    // has to produce.
    Config expected;
    change(expected);
    // Not usable for a record holding NaN, because NaN is unequal to itself and the comparison
    // would fail even for a correct read.
    EXPECT_EQ(config, expected);
}

INSTANTIATE_TEST_SUITE_P(
    ConfigReader, ReadsValues,
    ::testing::Values(
        ReadCase{"OnlyServerBind", "server:\n  bind: \"0.0.0.0:9000\"\n",
                 [](const Config& c) {
                     expect_defaults_except(c, [](Config& e) { e.server.bind = "0.0.0.0:9000"; });
                     EXPECT_THAT(c.routing.local_only_intents, ElementsAre("SHELL", "META"));
                     EXPECT_THAT(c.routing.remote_only_intents, ElementsAre("ARCHITECTURE", "EXPLORATION"));
                     EXPECT_THAT(c.tool_execution.require_confirmation_for, ElementsAre("rm"));
                 }},
        ReadCase{"TextCompressionModeAndTail",
                 "text-compression:\n  mode: structured\n  keep-last-lines: 0\n",
                 [](const Config& c) {
                     expect_defaults_except(c, [](Config& e) {
                         e.text_compression.mode = TextCompressionMode::structured;
                         e.text_compression.keep_last_lines = 0;
                     });
                 }},
        ReadCase{"TextCompressionDefaultsKeepTheTail", "text-compression: {}\n",
                 [](const Config& c) {
                     EXPECT_EQ(c.text_compression.mode, TextCompressionMode::lines);
                     EXPECT_EQ(c.text_compression.keep_last_lines, 10u);
                 }},
        ReadCase{"PricingInDocumentOrder",
                 "pricing:\n  big-model: {input-per-million: 3, output-per-million: 15.5}\n"
                 "  \"small-*\":\n    input-per-million: 0.15\n  free:\n",
                 [](const Config& c) {
                     expect_defaults_except(c, [](Config& e) {
                         e.pricing = {{"big-model", 3.0, 15.5}, {"small-*", 0.15, 0.0}, {"free", 0.0, 0.0}};
                     });
                 }},
        ReadCase{"RoutingWithoutIntentListsLeavesThemEmpty", "routing:\n  confidence-threshold: 0.5\n",
                 [](const Config& c) {
                     expect_defaults_except(c, [](Config& e) {
                         e.routing.confidence_threshold = 0.5f;
                         e.routing.local_only_intents.clear();
                         e.routing.remote_only_intents.clear();
                     });
                     EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);
                 }},
        ReadCase{"ToolExecutionWithoutConfirmationListLeavesItEmpty", "tool-execution:\n  enabled: false\n",
                 [](const Config& c) {
                     EXPECT_FALSE(c.tool_execution.enabled);
                     EXPECT_THAT(c.tool_execution.require_confirmation_for, IsEmpty());
                     EXPECT_EQ(c.tool_execution.allowed_commands, default_allowed_commands());
                     EXPECT_EQ(c.tool_execution.allowed_commands.size(), 11u);
                 }},
        ReadCase{"SectionWithNothingAfterItsColonIsEmpty", "routing:\nlogging:\n",
                 [](const Config& c) {
                     expect_defaults_except(c, [](Config& e) {
                         e.routing.local_only_intents.clear();
                         e.routing.remote_only_intents.clear();
                     });
                 }},
        ReadCase{"LoggingFileAbsentUnlessGiven", "logging:\n  level: debug\n",
                 [](const Config& c) {
                     EXPECT_EQ(c.logging.level, "debug");
                     EXPECT_FALSE(c.logging.file.has_value());
                 }},
        ReadCase{
            "ServerClientLimits",
            "server:\n  client-write-timeout-secs: 5\n  client-body-timeout-secs: 6\n  max-connections: 7\n"
            "  allowed-hosts: [proxy.internal, \"[fd00::1]\"]\n",
            [](const Config& c) {
                expect_defaults_except(c, [](Config& e) {
                    e.server.client_write_timeout_secs = 5;
                    e.server.client_body_timeout_secs = 6;
                    e.server.max_connections = 7;
                    e.server.allowed_hosts = {"proxy.internal", "[fd00::1]"};
                });
            }},
        ReadCase{"LoggingFileGiven", "logging:\n  file: proxy.log\n",
                 [](const Config& c) { EXPECT_EQ(c.logging.file, "proxy.log"); }},
        ReadCase{"LoggingFileNullIsAbsent", "logging:\n  file: ~\n",
                 [](const Config& c) { EXPECT_FALSE(c.logging.file.has_value()); }},
        ReadCase{"UnknownKeysSkippedWithTheirValues",
                 "server:\n  port: 9000\n  port: [1, {a: b}]\n  bind: \"10.0.0.1:1\"\nextra:\n  deep: {x: "
                 "[1, 2]}\n"
                 "extra: again\n",
                 [](const Config& c) {
                     expect_defaults_except(c, [](Config& e) { e.server.bind = "10.0.0.1:1"; });
                 }},
        ReadCase{"UnknownKeyAloneKeepsDefaults", "server:\n  port: 9000\n",
                 [](const Config& c) { EXPECT_EQ(c, Config{}); }},
        ReadCase{"DocumentStartMarkerOnly", "---\n", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
        ReadCase{"BodyAndImageLimits",
                 "server:\n  max-body-mb: 16\nimage-pipeline:\n  max-pixels: 1000\n  ocr-budget-ms: 0\n",
                 [](const Config& c) {
                     expect_defaults_except(c, [](Config& e) {
                         e.server.max_body_mb = 16;
                         e.image_pipeline.max_pixels = 1000;
                         e.image_pipeline.ocr_budget_ms = 0;
                     });
                 }},
        ReadCase{"JpegQualityZeroFitsItsType", "image-pipeline:\n  jpeg-quality: 0\n",
                 [](const Config& c) { EXPECT_EQ(c.image_pipeline.jpeg_quality, 0); }},
        ReadCase{"IntegerLimitsAndForms",
                 "image-pipeline:\n  jpeg-quality: 255\n  max-dimension: 4294967295\n"
                 "  vision-caption-max-tokens: 0x10\nllm:\n  max-context: 18446744073709551615\n"
                 "  top-k: +7\n  timeout-secs: 0o17\n",
                 [](const Config& c) {
                     EXPECT_EQ(c.image_pipeline.jpeg_quality, 255);
                     EXPECT_EQ(c.image_pipeline.max_dimension, 4294967295u);
                     EXPECT_EQ(c.image_pipeline.vision_caption_max_tokens, 16u);
                     EXPECT_EQ(c.llm.max_context, std::numeric_limits<std::uint64_t>::max());
                     EXPECT_EQ(c.llm.top_k, 7u);
                     EXPECT_EQ(c.llm.timeout_secs, 15u);
                 }},
        ReadCase{"FloatForms",
                 "llm:\n  temperature: 0.1\n  top-p: 1\n  repeat-penalty: .5\nrouting:\n  "
                 "confidence-threshold: -.inf\n"
                 "cache:\n  similarity-threshold: 2e-1\nimage-pipeline:\n  ocr-fallback-threshold: .nan\n",
                 [](const Config& c) {
                     EXPECT_EQ(c.llm.temperature, 0.1f);
                     EXPECT_EQ(c.llm.top_p, 1.0f);
                     EXPECT_EQ(c.llm.repeat_penalty, 0.5f);
                     EXPECT_EQ(c.routing.confidence_threshold, -std::numeric_limits<float>::infinity());
                     EXPECT_EQ(c.cache.similarity_threshold, 0.2f);
                     EXPECT_TRUE(std::isnan(c.image_pipeline.ocr_fallback_threshold));
                 }},
        ReadCase{"BooleansAndTexts",
                 "cache:\n  enabled: FALSE\n  image-hash-cache: False\n  cache-dir: 42\n"
                 "server:\n  sanitize-tools: True\n  upstream-url: 'http://x/v1'\n",
                 [](const Config& c) {
                     EXPECT_FALSE(c.cache.enabled);
                     EXPECT_FALSE(c.cache.image_hash_cache);
                     EXPECT_EQ(c.cache.cache_dir, "42");
                     EXPECT_TRUE(c.server.sanitize_tools);
                     EXPECT_EQ(c.server.upstream_url, "http://x/v1");
                 }},
        ReadCase{"ListsOfTexts",
                 "tool-execution:\n  allowed-commands: [ls, 42, \"true\"]\n  require-confirmation-for:\n"
                 "    - rm\n    - mv\nimage-pipeline:\n  ignored-directories: []\n  allowed-extensions:\n",
                 [](const Config& c) {
                     EXPECT_THAT(c.tool_execution.allowed_commands, ElementsAre("ls", "42", "true"));
                     EXPECT_THAT(c.tool_execution.require_confirmation_for, ElementsAre("rm", "mv"));
                     EXPECT_THAT(c.image_pipeline.ignored_directories, IsEmpty());
                     EXPECT_THAT(c.image_pipeline.allowed_extensions, IsEmpty());
                 }},
        ReadCase{"AliasesResolve",
                 "shared: &intents [SHELL]\nrouting:\n  local-only-intents: *intents\n  remote-only-intents: "
                 "*intents\n",
                 [](const Config& c) {
                     EXPECT_THAT(c.routing.local_only_intents, ElementsAre("SHELL"));
                     EXPECT_THAT(c.routing.remote_only_intents, ElementsAre("SHELL"));
                 }},
        // Merged keys apply; keys written beside the merge win over merged ones.
        ReadCase{"MergedKeysApply",
                 "base: &base\n  bind: \"0.0.0.0:1\"\n  upstream-timeout-secs: 9\n"
                 "server:\n  <<: *base\n  upstream-timeout-secs: 5\n",
                 [](const Config& c) {
                     expect_defaults_except(c, [](Config& e) {
                         e.server.bind = "0.0.0.0:1";
                         e.server.upstream_timeout_secs = 5;
                     });
                 }},
        ReadCase{"MergedSectionsAtTheRoot",
                 "common: &common\n  llm:\n    model: shared\n  logging:\n    level: warn\n"
                 "<<: *common\nlogging:\n  level: debug\n",
                 [](const Config& c) {
                     expect_defaults_except(c, [](Config& e) {
                         e.llm.model = "shared";
                         e.logging.level = "debug";
                     });
                 }},
        // A key of the pipeline section given alone leaves the others, and the routing lists, at their
        // defaults.
        ReadCase{"PipelineKeyAlone", "pipeline:\n  local-fallback: error\n",
                 [](const Config& c) {
                     expect_defaults_except(
                         c, [](Config& e) { e.pipeline.local_fallback = LocalFallback::Error; });
                     EXPECT_EQ(c.pipeline.classifier, ClassifierChoice::Llm);
                     EXPECT_FALSE(c.pipeline.streams);
                 }},
        ReadCase{"PipelineAllKeys",
                 "pipeline:\n  local-fallback: \"fixed\"\n  streams: true\n  classifier: keywords\n"
                 "llm:\n  down-recheck-ms: 0\n",
                 [](const Config& c) {
                     expect_defaults_except(c, [](Config& e) {
                         e.pipeline = {.local_fallback = LocalFallback::Fixed,
                                       .streams = true,
                                       .classifier = ClassifierChoice::Keywords};
                         e.llm.down_recheck_ms = 0;
                     });
                 }}),
    [](const auto& info) { return info.param.name; });

// One refused document, named under the same rules as `ReadCase`.
struct FailureCase {
    std::string name;
    std::string yaml;
    // Pieces instead of the full message, so a row fixes the facts that matter, such as the path,
    // type or position, and leaves the wording around them free. Their order isn't checked.
    std::vector<std::string> message_parts;
};

// Keeps failure output short, as the overload for `ReadCase` does.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// A fixture type separate from `ReadsValues` is needed, since a parameterized fixture has a single
// parameter type.
class RefusesDocument : public ::testing::TestWithParam<FailureCase> {};

// A refusal alone isn't enough to pass: an error raised for the wrong reason lacks the expected
// pieces and fails the row.
TEST_P(RefusesDocument, WithAMessageThatSaysWhy) {
    auto config = read_config(GetParam().yaml);
    // Stops before `error()` is used on a result that holds a value.
    ASSERT_FALSE(config.has_value());
    // EXPECT lets the loop go on, so one run reports every missing piece.
    for (const std::string& part : GetParam().message_parts)
        EXPECT_THAT(config.error().message, HasSubstr(part));
}

INSTANTIATE_TEST_SUITE_P(
    ConfigReader, RefusesDocument,
    ::testing::Values(
        FailureCase{
            "KeyTwiceInSection", "server:\n  bind: a\n  bind: b\n", {"duplicate field `bind`", "line 3"}},
        FailureCase{"SectionTwice", "llm: {}\nserver: {}\nllm: {}\n", {"duplicate field `llm`", "line 3"}},
        FailureCase{
            "QuotedAndPlainKeySame", "server:\n  bind: a\n  \"bind\": b\n", {"duplicate field `bind`"}},
        // A merge does not hide a key written twice beside it.
        FailureCase{"KeyTwiceBesideAMerge",
                    "base: &base {bind: a}\nserver:\n  <<: *base\n  upstream-url: x\n  upstream-url: y\n",
                    {"duplicate field `upstream-url`", "line 5"}},
        // The second reading refuses any key given twice, once the first reading failed for another reason.
        FailureCase{
            "UnknownKeyTwiceReportedOnceReadingFails", "x: 1\nx: 2\nllm: 5\n", {"duplicate field `x`"}},
        FailureCase{"UnknownCompressionMode",
                    "text-compression:\n  mode: smart\n",
                    {"text-compression.mode", "unknown variant `smart`", "`lines` or `structured`"}},
        FailureCase{"CompressionModeList",
                    "text-compression:\n  mode: [lines]\n",
                    {"text-compression.mode", "sequence"}},
        FailureCase{"PricingModelTwice",
                    "pricing:\n  m: {input-per-million: 1}\n  m: {input-per-million: 2}\n",
                    {"duplicate field `m`"}},
        FailureCase{"PricingList", "pricing: [m]\n", {"pricing", "sequence"}},
        FailureCase{"PriceAsText",
                    "pricing:\n  m: {output-per-million: cheap}\n",
                    {"pricing.m.output-per-million", "f64"}},
        FailureCase{"TildeSection", "llm: ~\n", {"struct LlmConfig"}},
        FailureCase{"UnknownFallbackMode",
                    "pipeline:\n  local-fallback: placeholder\n",
                    {"pipeline.local-fallback",
                     "unknown variant `placeholder`, expected `remote`, `error` or `fixed`"}},
        FailureCase{"ClassifierNotAString",
                    "pipeline:\n  classifier: true\n",
                    {"pipeline.classifier", "invalid type: boolean `true`, expected a string"}},
        FailureCase{"NullSection", "logging: null\n", {"struct LoggingConfig", "unit value"}},
        FailureCase{"ScalarSection", "image-pipeline: on\n", {"struct ImagePipelineConfig"}},
        FailureCase{"ListSection", "server: [bind]\n", {"struct ServerConfig", "sequence"}},
        FailureCase{"RootList", "- server\n", {"struct Config"}},
        FailureCase{"RootText", "hello\n", {"struct Config"}},
        FailureCase{"RootNull", "~\n", {"struct Config"}},
        FailureCase{"U8OutOfRange",
                    "image-pipeline:\n  jpeg-quality: 256\n",
                    {"image-pipeline.jpeg-quality", "u8", "256"}},
        FailureCase{"U32OutOfRange", "llm:\n  top-k: 4294967296\n", {"u32"}},
        FailureCase{"U64OutOfRange", "llm:\n  max-context: 18446744073709551616\n", {"u64"}},
        FailureCase{"NegativeUnsigned", "llm:\n  timeout-secs: -1\n", {"llm.timeout-secs", "u64", "-1"}},
        FailureCase{"FloatForInteger", "server:\n  upstream-timeout-secs: 1.5\n", {"floating point", "u64"}},
        FailureCase{"QuotedNumberForInteger",
                    "server:\n  upstream-timeout-secs: \"120\"\n",
                    {"string \"120\"", "u64"}},
        FailureCase{"EmptyValueForInteger", "server:\n  upstream-timeout-secs:\n", {"unit value", "u64"}},
        FailureCase{"TextForFloat", "llm:\n  temperature: hot\n", {"f32", "line 2 column 16"}},
        FailureCase{"YesIsNoBoolean", "cache:\n  enabled: yes\n", {"a boolean"}},
        FailureCase{"ScalarForList", "image-pipeline:\n  allowed-extensions: .png\n", {"a sequence"}},
        FailureCase{"NestedListItem",
                    "tool-execution:\n  allowed-commands: [ls, [git]]\n",
                    {"tool-execution.allowed-commands[1]", "a string"}},
        FailureCase{"MappingForText", "server:\n  bind: {host: x}\n", {"server.bind", "a string"}},
        FailureCase{"SyntaxError", "server: [\n", {"line 2"}},
        FailureCase{"UnknownAnchor", "server: *nowhere\n", {"anchor"}},
        FailureCase{"EmptyText", "", {"EOF while parsing a value"}},
        FailureCase{"OnlyComments", "# nothing\n# here\n", {"EOF while parsing a value"}},
        FailureCase{"TwoDocuments", "server: {}\n---\nllm: {}\n", {"more than one YAML document"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quellbox::config
