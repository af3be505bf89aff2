#pragma once
// ImagePartProcessor: makes the images of a conversation that goes to the upstream cost less. Each
// image part with a data: URL is decoded off the event loop (on a small worker pool), and:
//   - dropped when it is decorative (at most 64x64 pixels, with drop-decorative);
//   - replaced by the text read from it, when that is at least 20 words read with enough confidence
//     and the question is not about the image (intent VISION);
//   - otherwise scaled to fit max-dimension, stripped of metadata and re-encoded (JPEG when smaller).
// An image part with an http(s) URL is never fetched: it is dropped when its path looks decorative.
// Any failure leaves the part as it was, with one WARN line; nothing here fails the request.
//
// Results are kept by the SHA-256 of the image's bytes (bounded, in memory) when the hash cache is on.
// Shared by all requests: const methods, safe to call concurrently.

#include <memory>
#include <vector>

#include "config/config.hpp"
#include "pipeline/image_processor.hpp"
#include "runtime/task.hpp"
#include "types/chat_message.hpp"
#include "types/intent.hpp"
#include "types/pipeline_records.hpp"

namespace quellbox::runtime {
class WorkerPool;
}
namespace quellbox::image {
class ProcessedImageCache;
}

namespace quellbox::pipeline {

inline constexpr std::string_view kImageTextHeading = "[Text read from an image]";

class ImagePartProcessor {
  public:
    // `cache` null: every image is processed afresh.
    ImagePartProcessor(config::ImagePipelineConfig config, std::shared_ptr<image::ProcessedImageCache> cache);

    // Image parts in the messages' content-part lists.
    static std::size_t count_image_parts(const std::vector<types::ChatMessage>& messages);

    // Processes every image part of `messages` in place; `messages` must outlive the await.
    runtime::Task<types::ImageSavings> process(std::vector<types::ChatMessage>& messages,
                                               types::Intent intent) const;

  private:
    struct Outcome;
    struct Budget;

    runtime::Task<Outcome> process_data_url(const std::string& url, bool read_text, Budget& budget) const;
    Outcome judge_remote_url(const std::string& url) const;

    config::ImagePipelineConfig config_;
    ImageProcessor path_judge_;
    std::shared_ptr<runtime::WorkerPool> workers_;
    std::shared_ptr<image::ProcessedImageCache> cache_;
};

}  // namespace quellbox::pipeline
