#pragma once
// ImageProcessor: judges each image handed to the pipeline by its path alone (no image data is read):
// a decorative image (in an ignored directory, named like a logo or icon, or an .ico/.svg file) is
// dropped when drop-decorative is on, any other image goes on compressed. Pure functions over its own
// copy of the image-pipeline settings, safe to call from any number of threads at once.

#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/pipeline_records.hpp"

namespace quellbox::pipeline {

class ImageProcessor {
  public:
    explicit ImageProcessor(config::ImagePipelineConfig config) : config_(std::move(config)) {}

    // For a path the caller has lower-cased: it holds "/D/" or "\D\" for an ignored directory D (as
    // configured), or a decorative word anywhere, or ends in ".ico" or ".svg".
    bool is_decorative_path(std::string_view lowered_path) const;

    // One verdict per image, in input order; the path is lower-cased (Unicode) for the test only.
    std::vector<types::ImageProcessingResult> process(const std::vector<types::ImageInput>& images) const;

  private:
    config::ImagePipelineConfig config_;
};

}  // namespace quellbox::pipeline
