#pragma once
// Pipeline: the pre-processing of one non-streaming chat request. It classifies the task (asking the
// local LLM, falling back to keywords), decides the route, then either proposes local commands (local
// route) or compresses the conversation (remote routes), makes the images of a conversation that goes
// on cost less (see ImagePartProcessor), and judges the request's image inputs. It answers
// nothing and calls no remote API; the request path acts on the PipelineResult.
//
// Immutable once built; any number of process calls may run at once on one Pipeline, which must outlive
// them. Logs under the quellbox::pipeline target.

#include <memory>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "intent/intent_classifier.hpp"
#include "pipeline/context_compressor.hpp"
#include "pipeline/image_part_processor.hpp"
#include "pipeline/image_processor.hpp"
#include "pipeline/tool_preselector.hpp"
#include "runtime/task.hpp"
#include "types/pipeline_records.hpp"

namespace quellbox::pipeline {

class Pipeline {
  public:
    // Fails only when the local LLM client cannot be built; its error is returned unchanged. The client's
    // connections live on the given loops; `health`, when given, is shared with every other caller of
    // the local model.
    static error::Result<Pipeline> create(config::Config config, const std::vector<runtime::Executor>& loops,
                                          std::shared_ptr<llm::LocalModelHealth> health = nullptr);

    // Classifies, routes, compresses or proposes commands, judges images; logs each stage and the time
    // it all took.
    runtime::Task<error::Result<types::PipelineResult>> process(types::ProcessRequest request) const;

    // Stage 1: never fails; a failure of the local LLM ends in the keyword fallback. With the keyword
    // classifier chosen, the local LLM is not asked.
    runtime::Task<types::IntentClassification> classify_intent(
        const std::vector<types::ChatMessage>& messages) const;
    // Stages 2-4: see ContextCompressor::compress_messages. Has no failing case.
    error::Result<CompressedMessages> compress_context(const std::vector<types::ChatMessage>& messages) const;
    // Stages 5-8: see ImageProcessor::process. Has no failing case.
    error::Result<std::vector<types::ImageProcessingResult>> process_images(
        const std::vector<types::ImageInput>& images) const;

  private:
    Pipeline(config::Config config, intent::IntentClassifier classifier);

    config::Config config_;
    intent::IntentClassifier intent_classifier_;
    ImageProcessor image_processor_;
    ImagePartProcessor image_parts_;
    ToolPreSelector tool_preselector_;
    ContextCompressor context_compressor_;
};

}  // namespace quellbox::pipeline
