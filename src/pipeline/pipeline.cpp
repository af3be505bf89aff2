#include "pipeline/pipeline.hpp"

#include <chrono>

#include "image/processed_image_cache.hpp"
#include "intent/fast_classifier.hpp"
#include "llm/llm_client.hpp"
#include "log/log.hpp"

namespace quellbox::pipeline {
namespace {

// Room for a few hundred processed screenshots.
constexpr std::size_t kImageCacheBytes = std::size_t{64} << 20;

}  // namespace

Pipeline::Pipeline(config::Config config, intent::IntentClassifier classifier)
    : config_(std::move(config)),
      intent_classifier_(std::move(classifier)),
      image_processor_(config_.image_pipeline),
      image_parts_(config_.image_pipeline,
                   config_.cache.image_hash_cache
                       ? std::make_shared<image::ProcessedImageCache>(kImageCacheBytes)
                       : nullptr),
      tool_preselector_(config_.tool_execution),
      context_compressor_(config_.text_compression) {}

error::Result<Pipeline> Pipeline::create(config::Config config, const std::vector<runtime::Executor>& loops,
                                         std::shared_ptr<llm::LocalModelHealth> health) {
    auto client = llm::LlmClient::create(config.llm, loops, std::move(health));
    if (!client) return std::unexpected(std::move(client.error()));
    intent::IntentClassifier classifier(std::move(*client), config.routing);
    return Pipeline(std::move(config), std::move(classifier));
}

runtime::Task<types::IntentClassification> Pipeline::classify_intent(
    const std::vector<types::ChatMessage>& messages) const {
    if (config_.pipeline.classifier == config::ClassifierChoice::Keywords) {
        co_return intent::FastClassifier::classify_fast(messages);
    }
    co_return co_await intent::classify_with_fallback(intent_classifier_, messages);
}

error::Result<CompressedMessages> Pipeline::compress_context(
    const std::vector<types::ChatMessage>& messages) const {
    return context_compressor_.compress_messages(messages);
}

error::Result<std::vector<types::ImageProcessingResult>> Pipeline::process_images(
    const std::vector<types::ImageInput>& images) const {
    return image_processor_.process(images);
}

runtime::Task<error::Result<types::PipelineResult>> Pipeline::process(types::ProcessRequest request) const {
    static spdlog::logger& logger = log::get(log::kPipeline);
    const auto start = std::chrono::steady_clock::now();

    logger.info("Stage 1: Intent Classification");
    types::PipelineResult result;
    result.classification = co_await classify_intent(request.messages);
    result.route = intent_classifier_.make_routing_decision(result.classification);
    result.is_local = result.route == types::Route::LOCAL_ONLY;

    switch (result.route) {
        case types::Route::LOCAL_ONLY:
            result.local_commands = tool_preselector_.select(result.classification, request.messages);
            result.messages = std::move(request.messages);
            break;
        case types::Route::LOCAL_THEN_REMOTE:
        case types::Route::REMOTE_ONLY: {
            logger.info("Stage 2-4: Context Compression & Prompt Engineering");
            auto compressed = compress_context(request.messages);
            if (!compressed) co_return std::unexpected(std::move(compressed.error()));
            result.messages = std::move(compressed->messages);
            result.compression = compressed->sizes;
            break;
        }
        case types::Route::CACHED:
            result.messages = std::move(request.messages);
            break;
    }

    const bool forwarded =
        result.route == types::Route::LOCAL_THEN_REMOTE || result.route == types::Route::REMOTE_ONLY;
    if (const std::size_t parts = ImagePartProcessor::count_image_parts(result.messages);
        config_.image_pipeline.enabled && forwarded && parts > 0) {
        logger.info("Stage 5-8: Image Processing ({} images)", parts);
        result.image_savings = co_await image_parts_.process(result.messages, result.classification.intent);
    }

    if (config_.image_pipeline.enabled && !request.images.empty()) {
        logger.info("Stage 5-8: Image Processing ({} images)", request.images.size());
        auto images = process_images(request.images);
        if (!images) co_return std::unexpected(std::move(images.error()));
        result.image_results = std::move(*images);
    }

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    logger.info("Pipeline completed in {}ms, intent={}, route={}", elapsed.count(),
                types::to_string(result.classification.intent), types::to_string(result.route));
    co_return result;
}

}  // namespace quellbox::pipeline
