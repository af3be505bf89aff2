#include "pipeline/image_part_processor.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "image/data_url.hpp"
#include "image/image_codec.hpp"
#include "image/image_digest.hpp"
#include "image/image_format.hpp"
#include "image/image_tokens.hpp"
#include "image/processed_image_cache.hpp"
#include "image/text_reader.hpp"
#include "log/log.hpp"
#include "runtime/worker_pool.hpp"
#include "types/unicode_case.hpp"

namespace quellbox::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

// Two threads: an image waits for at most one other, and the event loops keep the cores they need.
constexpr unsigned kImageWorkers = 2;
constexpr int kDecorativeSide = 64;
constexpr std::size_t kMinimumWordsRead = 20;

// Estimates one token per four bytes, rounded down: 83 bytes count as 20. Bytes are counted, not
// characters.
std::uint64_t text_tokens(std::string_view text) { return text.size() / 4; }

bool is_remote_url(std::string_view url) {
    const std::string lowered = types::to_lower(url.substr(0, 8));
    return lowered.starts_with("http://") || lowered.starts_with("https://");
}

}  // namespace

// What one image part came to. The defaults stand for a part left alone, so an early return fills
// in only what it already knows.
struct ImagePartProcessor::Outcome {
    enum class Kind { Unchanged, Replaced, Dropped, ReadAsText };
    Kind kind = Kind::Unchanged;
    std::string value;  // the new URL, or the text part's text
    std::uint64_t bytes_before = 0;
    std::uint64_t bytes_after = 0;
    std::uint64_t tokens_before = 0;
    std::uint64_t tokens_after = 0;
};

// Text recognition's share of one request: a deadline over all its images.
struct ImagePartProcessor::Budget {
    Clock::time_point deadline;

    // Negative once the deadline has passed; a rest under one millisecond is cut to zero, which
    // callers treat as spent.
    std::chrono::milliseconds left() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    }
};

ImagePartProcessor::ImagePartProcessor(config::ImagePipelineConfig config,
                                       std::shared_ptr<image::ProcessedImageCache> cache)
    : config_(std::move(config)),
      path_judge_(config_),
      workers_(std::make_shared<runtime::WorkerPool>(kImageWorkers)),
      cache_(std::move(cache)) {}

std::size_t ImagePartProcessor::count_image_parts(const std::vector<types::ChatMessage>& messages) {
    std::size_t count = 0;
    for (const types::ChatMessage& message : messages) {
        const auto* parts = std::get_if<types::MessageContent::Parts>(&message.content.value);
        if (!parts) continue;
        for (const types::ContentPart& part : *parts)
            count += std::holds_alternative<types::ImageUrlPart>(part);
    }
    return count;
}

runtime::Task<types::ImageSavings> ImagePartProcessor::process(std::vector<types::ChatMessage>& messages,
                                                               types::Intent intent) const {
    const bool read_text = config_.ocr_engine == "tesseract" && intent != types::Intent::VISION;
    Budget budget{Clock::now() + std::chrono::milliseconds(config_.ocr_budget_ms)};
    types::ImageSavings savings;
    for (types::ChatMessage& message : messages) {
        auto* parts = std::get_if<types::MessageContent::Parts>(&message.content.value);
        if (!parts) continue;
        types::MessageContent::Parts kept;
        kept.reserve(parts->size());
        for (types::ContentPart& part : *parts) {
            auto* image_part = std::get_if<types::ImageUrlPart>(&part);
            if (!image_part) {
                kept.push_back(std::move(part));
                continue;
            }
            const std::string& url = image_part->image_url.url;
            Outcome outcome;
            if (image::is_data_url(url)) {
                outcome = co_await process_data_url(url, read_text, budget);
            } else {
                outcome = judge_remote_url(url);
            }
            savings.images += 1;
            savings.bytes_before += outcome.bytes_before;
            savings.bytes_after += outcome.bytes_after;
            savings.tokens_before += outcome.tokens_before;
            savings.tokens_after += outcome.tokens_after;
            switch (outcome.kind) {
                case Outcome::Kind::Unchanged:
                    kept.push_back(std::move(part));
                    break;
                case Outcome::Kind::Replaced:
                    image_part->image_url.url = std::move(outcome.value);
                    kept.push_back(std::move(part));
                    break;
                case Outcome::Kind::Dropped:
                    break;
                case Outcome::Kind::ReadAsText:
                    kept.push_back(types::TextPart{std::move(outcome.value)});
                    break;
            }
        }
        *parts = std::move(kept);
    }
    co_return savings;
}

ImagePartProcessor::Outcome ImagePartProcessor::judge_remote_url(const std::string& url) const {
    Outcome outcome;
    if (is_remote_url(url) && config_.drop_decorative &&
        path_judge_.is_decorative_path(types::to_lower(url))) {
        outcome.kind = Outcome::Kind::Dropped;
    }
    return outcome;
}

runtime::Task<ImagePartProcessor::Outcome> ImagePartProcessor::process_data_url(const std::string& url,
                                                                                bool read_text,
                                                                                Budget& budget) const {
    static spdlog::logger& logger = log::get(log::kPipeline);
    Outcome outcome;
    outcome.bytes_before = outcome.bytes_after = url.size();

    auto data = image::decode_data_url(url);
    if (!data) {
        logger.warn("Image left unchanged: {}", data.error());
        co_return outcome;
    }
    const image::ImageFormat format = image::sniff_format(data->bytes);
    if (format == image::ImageFormat::Svg || !image::is_allowed(format, config_.allowed_extensions)) {
        logger.warn("Image left unchanged: {} is not a type the image pipeline handles",
                    image::media_type(format));
        co_return outcome;
    }

    const std::string digest = image::sha256_hex(data->bytes);
    std::shared_ptr<const image::ProcessedImage> processed = cache_ ? cache_->find(digest) : nullptr;
    if (!processed) {
        const image::ShrinkSettings settings{.max_dimension = config_.max_dimension,
                                             .jpeg_quality = config_.jpeg_quality,
                                             .strip_metadata = config_.strip_metadata,
                                             .max_pixels = config_.max_pixels};
        image::ProcessedImage fresh;
        co_await workers_->run([&] { fresh.shrunk = image::shrink_image(data->bytes, format, settings); });
        processed = std::make_shared<const image::ProcessedImage>(std::move(fresh));
        if (cache_) cache_->store(digest, processed);
    }
    if (!processed->shrunk) {
        logger.warn("Image left unchanged: {}", processed->shrunk.error());
        co_return outcome;
    }
    const image::ShrunkImage& shrunk = *processed->shrunk;
    outcome.tokens_before = image::provider_image_tokens(shrunk.original_width, shrunk.original_height);

    if (config_.drop_decorative && shrunk.original_width <= kDecorativeSide &&
        shrunk.original_height <= kDecorativeSide) {
        outcome.kind = Outcome::Kind::Dropped;
        outcome.bytes_after = 0;
        co_return outcome;
    }

    std::optional<image::TextReading> reading = processed->reading;
    if (read_text && !reading && budget.left().count() > 0) {
        std::expected<image::TextReading, std::string> read = std::unexpected(std::string());
        co_await workers_->run([&] {
            auto pixels = image::grey_pixels(shrunk.bytes, config_.max_pixels);
            if (!pixels) {
                read = std::unexpected(std::move(pixels.error()));
                return;
            }
            read = image::read_text(*pixels, budget.left());
        });
        if (!read) {
            logger.warn("Image text not read: {}", read.error());
        } else if (read->timed_out) {
            logger.debug("Image text not read within the request's budget; the image goes on");
        } else {
            reading = std::move(*read);
            if (cache_) {
                cache_->store(digest, std::make_shared<const image::ProcessedImage>(
                                          image::ProcessedImage{processed->shrunk, reading}));
            }
        }
    }
    if (read_text && reading && reading->words >= kMinimumWordsRead &&
        reading->mean_confidence >= 1.0 - static_cast<double>(config_.ocr_fallback_threshold)) {
        outcome.kind = Outcome::Kind::ReadAsText;
        outcome.value = std::string(kImageTextHeading) + "\n" + reading->text;
        outcome.bytes_after = outcome.value.size();
        outcome.tokens_after = text_tokens(outcome.value);
        co_return outcome;
    }

    outcome.tokens_after = image::provider_image_tokens(shrunk.width, shrunk.height);
    if (shrunk.changed) {
        outcome.kind = Outcome::Kind::Replaced;
        outcome.value = image::encode_data_url(image::media_type(shrunk.format), shrunk.bytes);
        outcome.bytes_after = outcome.value.size();
    } else {
        outcome.tokens_after = outcome.tokens_before;
    }
    co_return outcome;
}

}  // namespace quellbox::pipeline
