#pragma once
// Config: everything an operator can tune, in eight sections, each with a default for every key.
// Default construction gives the section defaults; the reader gives key defaults to keys missing from
// a present section (three keys differ, see RoutingConfig and ToolExecutionConfig). Plain copyable values;
// immutable once loaded, so each consumer keeps its own copy and reads it without locks.

#include <cstdint>
#include <optional>
#include <string>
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

struct TextCompressionConfig {
    std::uint64_t max_files_in_listing = 20;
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
    std::string cache_dir = default_cache_dir();

    bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
    std::string level = default_log_level();
    std::string format = default_log_format();
    std::optional<std::string> file;
    bool include_request_id = true;

    bool operator==(const LoggingConfig&) const = default;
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

    bool operator==(const Config&) const = default;
};

}  // namespace quellbox::config
