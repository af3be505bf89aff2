#pragma once
// Config: everything an operator can tune, in nine sections and an optional price list, each with a default
// for every key. Default construction gives the section defaults; the reader gives key defaults to keys
// missing from a present section (three keys differ, see RoutingConfig and ToolExecutionConfig). Plain
// copyable values; immutable once loaded, so each consumer keeps its own copy and reads it without locks.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellbox::config {

std::string default_bind();
std::string default_upstream_url();
std::string default_llm_endpoint();
std::string default_model();
std::string default_ocr_engine();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_allowed_commands();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();

struct ServerConfig {
    std::string bind = default_bind();
    std::string upstream_url = default_upstream_url();
    std::uint64_t upstream_timeout_secs = 120;
    bool sanitize_tools = false;
    // Bounds of the per-model statistics, whose keys clients choose.
    std::uint64_t max_model_name_bytes = 256;
    std::uint64_t max_tracked_models = 1000;
    // The longest whole answer body read from a model server (upstream or local), in MiB.
    std::uint64_t max_upstream_body_mb = 64;
    // A client must hand over each piece of an answer, and send a request body whole, within these.
    std::uint64_t client_write_timeout_secs = 60;
    std::uint64_t client_body_timeout_secs = 60;
    // Client connections open at once; further ones are closed as they come.
    std::uint64_t max_connections = 10'000;
    // Host names (besides loopback ones) that requests may name in Host or :authority.
    std::vector<std::string> allowed_hosts;
    // Largest request body accepted, in MiB (1,048,576 bytes).
    std::uint32_t max_body_mb = 2;

    bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
    std::string endpoint = default_llm_endpoint();
    std::string model = default_model();
    std::uint64_t max_context = 8192;
    float temperature = 0.1f;
    float top_p = 0.9f;
    std::uint32_t top_k = 40;
    float repeat_penalty = 1.1f;
    std::uint64_t timeout_secs = 30;
    // After a refused connect the local model is taken as down, and not called, for this long.
    std::uint64_t down_recheck_ms = 2000;

    bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
    // Section defaults; a present section without these keys leaves them empty.
    std::vector<std::string> local_only_intents{"SHELL", "META"};
    std::vector<std::string> remote_only_intents{"ARCHITECTURE", "EXPLORATION"};
    float confidence_threshold = 0.8f;
    bool uncertain_fallback_to_remote = true;

    bool operator==(const RoutingConfig&) const = default;
};

// How user messages are shortened: "lines" keeps each message's first and last lines; "structured"
// splits a message into prose, code, diffs, listings and logs and shortens each by its own rule.
enum class TextCompressionMode : std::uint8_t { lines, structured };

struct TextCompressionConfig {
    TextCompressionMode mode = TextCompressionMode::lines;
    std::uint64_t max_files_in_listing = 20;
    // Lines kept from the end of a message cut in the "lines" mode; 0 keeps only the head.
    std::uint64_t keep_last_lines = 10;
    std::uint64_t max_lines_per_file = 50;
    std::uint64_t max_diff_hunks = 10;
    bool include_file_sizes = true;
    bool include_timestamps = false;

    bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
    bool enabled = true;
    std::uint32_t max_dimension = 1024;
    std::uint8_t jpeg_quality = 75;
    bool strip_metadata = true;
    std::string ocr_engine = default_ocr_engine();
    float ocr_fallback_threshold = 0.3f;
    std::uint32_t vision_caption_max_tokens = 128;
    bool drop_decorative = true;
    std::vector<std::string> allowed_extensions = default_allowed_extensions();
    std::vector<std::string> ignored_directories = default_ignored_directories();
    // Images declaring more pixels are not decoded; bounds the memory one image can take.
    std::uint64_t max_pixels = 50'000'000;
    // Time text recognition may take over all images of one request.
    std::uint64_t ocr_budget_ms = 1500;

    bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
    bool enabled = true;
    std::vector<std::string> allowed_commands = default_allowed_commands();
    std::uint64_t command_timeout_sec = 30;
    std::uint64_t max_output_bytes = 65536;
    // Section default; a present section without this key leaves it empty.
    std::vector<std::string> require_confirmation_for{"rm"};

    bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
    bool enabled = true;
    std::uint64_t ttl_minutes = 60;
    float similarity_threshold = 0.92f;
    bool image_hash_cache = true;
    // "lmdb": the store on the workstation in cache_dir; "redis://host:port/db": a Redis server that
    // several processes share (see cache_backend.hpp).
    std::string backend = "lmdb";
    std::string cache_dir = default_cache_dir();
    // Limit of the store on the workstation; the least recently used entries go first.
    std::uint64_t max_size_mb = 512;
    // An OpenAI-compatible embeddings endpoint (a full URL): with it, a miss may be answered by a stored
    // conversation that differs only in the wording of its latest user message.
    std::optional<std::string> embedding_endpoint;
    // The model named in embedding calls; empty: none is named.
    std::string embedding_model;

    bool operator==(const CacheConfig&) const = default;
};

// What the pipeline road does when the local model cannot answer a request routed local_only:
// forward it upstream, answer 503, or answer with the fixed local completion.
enum class LocalFallback { Remote, Error, Fixed };
// Which classifier decides a request's intent: the local model (with the keyword fallback), or the
// keywords alone, without a call.
enum class ClassifierChoice { Llm, Keywords };

// The settings' text forms, indexed by the enumerators.
inline constexpr std::array<std::string_view, 3> kLocalFallbackNames{"remote", "error", "fixed"};
inline constexpr std::array<std::string_view, 2> kClassifierChoiceNames{"llm", "keywords"};
constexpr std::string_view to_string(LocalFallback mode) {
    return kLocalFallbackNames[static_cast<std::size_t>(mode)];
}
constexpr std::string_view to_string(ClassifierChoice choice) {
    return kClassifierChoiceNames[static_cast<std::size_t>(choice)];
}

struct PipelineConfig {
    LocalFallback local_fallback = LocalFallback::Remote;
    // Streamed requests run through the pipeline too (not bypassed, not naming the local model).
    bool streams = false;
    ClassifierChoice classifier = ClassifierChoice::Llm;

    bool operator==(const PipelineConfig&) const = default;
};

struct LoggingConfig {
    std::string level = default_log_level();
    std::string format = default_log_format();
    std::optional<std::string> file;
    bool include_request_id = true;

    bool operator==(const LoggingConfig&) const = default;
};

// What the upstream charges for a model, per million tokens. The section `pricing` maps model names to
// these; a name ending in '*' covers every model that begins with what precedes it.
struct ModelPrice {
    std::string model;
    double input_per_million = 0;
    double output_per_million = 0;

    bool operator==(const ModelPrice&) const = default;
};

struct Config {
    ServerConfig server;
    LlmConfig llm;
    RoutingConfig routing;
    TextCompressionConfig text_compression;
    ImagePipelineConfig image_pipeline;
    ToolExecutionConfig tool_execution;
    CacheConfig cache;
    LoggingConfig logging;
    PipelineConfig pipeline;
    // Optional; without it no money figures are shown.
    std::vector<ModelPrice> pricing;

    bool operator==(const Config&) const = default;
};

}  // namespace quellbox::config
