#pragma once
// Text recognition of an image's grey pixels (English). Blocking and CPU-bound: run it off the event
// loops. Each thread keeps its own recogniser, loaded on its first use.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "image/image_codec.hpp"

namespace quellbox::image {

struct TextReading {
    std::string text;            // as recognised, surrounding white space trimmed
    std::size_t words = 0;       // recognised words
    double mean_confidence = 0;  // over the words, 0 to 1
    bool timed_out = false;      // recognition was stopped at its deadline; text and words are partial
};

// Fails, with a text for the log, when the recogniser cannot be loaded or gives up.
std::expected<TextReading, std::string> read_text(const GreyPixels& pixels, std::chrono::milliseconds budget);

}  // namespace quellbox::image
