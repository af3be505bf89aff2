#pragma once
// The records that the server and the pre-processing pipeline pass to each other: the pipeline's input
// (ProcessRequest), its output (PipelineResult) and the items inside them. Plain in-memory values with
// no wire form; each owns its texts and lists and is moved from producer to consumer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/chat_message.hpp"
#include "types/intent.hpp"
#include "types/route.hpp"
#include "types/tool.hpp"

namespace quellbox::types {

// One shell command proposed to run on the workstation before answering. Nothing runs it.
struct LocalCommand {
    std::string command;                     // the program, e.g. "ls"
    std::vector<std::string> args;           // one argument each; no shell quoting or splitting applies
    std::optional<std::string> working_dir;  // absent in every proposal the pipeline makes
    bool requires_confirmation = false;      // false in every proposal the pipeline makes

    bool operator==(const LocalCommand&) const = default;
};

// One image handed to the pipeline, judged by its path alone.
struct ImageInput {
    std::string path;                       // file path or URL
    std::optional<std::string> media_type;  // not read by any stage

    bool operator==(const ImageInput&) const = default;
};

// How an image travels on after pre-processing. The image stage decides between Compressed and Dropped.
enum class ImageTransmission { Original, Compressed, OcrText, Caption, Dropped };

inline constexpr std::string_view kDecorativeImageReason = "Decorative image (logo/icon/favicon)";
inline constexpr std::string_view kRelevantImageReason =
    "Image passed relevance check, using compressed format";

// The verdict on one image. Built through dropped() or compressed(), which keep the record consistent:
// output_path is absent exactly when the image is dropped, and the reason says why.
struct ImageProcessingResult {
    std::string path;
    std::string reason;
    std::optional<std::string> ocr_text;  // absent in every verdict the pipeline makes
    std::optional<std::string> caption;   // absent in every verdict the pipeline makes
    std::optional<std::string> output_path;
    ImageTransmission transmission = ImageTransmission::Compressed;

    static ImageProcessingResult dropped(std::string path) {
        return {std::move(path), std::string(kDecorativeImageReason), {}, {}, {}, ImageTransmission::Dropped};
    }
    static ImageProcessingResult compressed(std::string path) {
        std::string output = path;
        return {std::move(path),   std::string(kRelevantImageReason), {}, {},
                std::move(output), ImageTransmission::Compressed};
    }

    bool operator==(const ImageProcessingResult&) const = default;
};

// What shortening removed is counted by the kind of text it came from: the whole message in the
// "lines" mode, a block of the message in the "structured" mode (prose is never cut).
enum class ShortenedKind : std::uint8_t { message, code, diff, listing, log };
inline constexpr std::size_t kShortenedKindCount = 5;
inline constexpr std::array<std::string_view, kShortenedKindCount> kShortenedKindNames{
    "message", "code", "diff", "listing", "log"};
using BytesByKind = std::array<std::uint64_t, kShortenedKindCount>;

// What compression did to a conversation: the bytes of its user messages' text content before and after.
struct CompressionSizes {
    std::uint64_t original_bytes = 0;
    std::uint64_t compressed_bytes = 0;
    // Bytes removed from each kind of text, markers subtracted; a cut that saved nothing counts 0.
    BytesByKind removed_by_kind{};

    // original minus compressed, or 0 where the marker line made the text longer than the lines it cut.
    std::uint64_t bytes_removed() const {
        return original_bytes > compressed_bytes ? original_bytes - compressed_bytes : 0;
    }

    bool operator==(const CompressionSizes&) const = default;
};

// What the image stage did to the images of a conversation that goes on: their bytes and their
// estimated cost at the provider (in tokens), before and after. A dropped image is 0 after; an image
// read as text costs the text's estimated tokens after.
struct ImageSavings {
    std::uint64_t images = 0;  // image parts looked at
    std::uint64_t bytes_before = 0;
    std::uint64_t bytes_after = 0;
    std::uint64_t tokens_before = 0;
    std::uint64_t tokens_after = 0;

    std::uint64_t tokens_saved() const {
        return tokens_before > tokens_after ? tokens_before - tokens_after : 0;
    }

    bool operator==(const ImageSavings&) const = default;
};

// What the pipeline is asked to process.
struct ProcessRequest {
    std::vector<ChatMessage> messages;       // the request's conversation, in order
    std::vector<ImageInput> images;          // the non-streaming road passes none
    std::optional<std::vector<Tool>> tools;  // carried along; no stage reads it
};

// What the pipeline decided for one request.
struct PipelineResult {
    IntentClassification classification;
    Route route = Route::REMOTE_ONLY;
    bool is_local = false;  // route == LOCAL_ONLY, always
    // Compressed for the remote routes, otherwise the request's messages unchanged.
    std::vector<ChatMessage> messages;
    CompressionSizes compression;                      // all zero unless the messages were compressed
    std::vector<LocalCommand> local_commands;          // at most two; empty unless the route is LOCAL_ONLY
    std::vector<ImageProcessingResult> image_results;  // one per input image, in input order
    ImageSavings image_savings;  // all zero unless the image parts of the messages were processed
};

}  // namespace quellbox::types
