#include "config/config_loader.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "config/cache_backend.hpp"
#include "config/config_reader.hpp"
#include "error/debug_quote.hpp"
#include "log/log.hpp"
#include "types/utf8.hpp"

namespace quellbox::config {
namespace {

constexpr const char* kDefaultFile = "config/default.yaml";

// Follows symbolic links and also succeeds for a directory or a file without read permission,
// since stat does not need to open it; such a path is chosen here and then fails in read_file.
bool metadata_readable(const std::filesystem::path& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// An empty HOME counts as unset, and the password database entry of the real user id is consulted
// next. nullopt means that neither gave a directory.
std::optional<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
        return std::filesystem::path(entry->pw_dir);
    }
    return std::nullopt;
}

// A relative XDG_CONFIG_HOME is ignored, which covers the empty string too, and .config under the
// home directory is used instead.
std::optional<std::filesystem::path> user_config_directory() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && std::filesystem::path(xdg).is_absolute()) {
        return std::filesystem::path(xdg);
    }
    if (auto home = home_directory()) return *home / ".config";
    return std::nullopt;
}

std::expected<std::string, error::IoFailure> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error::IoFailure::from_errno(errno));
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read before any data arrived is no error; the same read is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, so the code is saved first.
            int code = errno;
            ::close(fd);
            return std::unexpected(error::IoFailure::from_errno(code));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// A control byte in a URL would end up in a request line: CR and LF could add headers of their own.
bool has_control_byte(std::string_view text) {
    return std::ranges::any_of(text,
                               [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::optional<std::string> validation_failure(const Config& config) {
    if (config.server.bind.empty()) return "server.bind must not be empty";
    if (config.llm.endpoint.empty()) return "llm.endpoint must not be empty";
    if (has_control_byte(config.server.upstream_url))
        return "server.upstream_url must not contain control characters";
    if (has_control_byte(config.llm.endpoint)) return "llm.endpoint must not contain control characters";
    if (config.server.max_upstream_body_mb == 0) return "server.max_upstream_body_mb must be greater than 0";
    if (config.server.client_write_timeout_secs == 0)
        return "server.client_write_timeout_secs must be greater than 0";
    if (config.server.client_body_timeout_secs == 0)
        return "server.client_body_timeout_secs must be greater than 0";
    if (config.server.max_connections == 0) return "server.max_connections must be greater than 0";
    // Two comparisons rather than a range test, so that a threshold that is not a number passes.
    float threshold = config.routing.confidence_threshold;
    if (threshold < 0.0f || threshold > 1.0f)
        return "routing.confidence_threshold must be between 0.0 and 1.0";
    if (config.server.max_body_mb == 0) return "server.max_body_mb must be greater than 0";
    if (config.image_pipeline.max_dimension == 0)
        return "image_pipeline.max_dimension must be greater than 0";
    if (config.image_pipeline.jpeg_quality == 0 || config.image_pipeline.jpeg_quality > 100) {
        return "image_pipeline.jpeg_quality must be between 1 and 100";
    }
    if (auto backend = parse_cache_backend(config.cache.backend); !backend) return std::move(backend.error());
    for (const ModelPrice& price : config.pricing) {
        if (price.input_per_million < 0.0 || price.output_per_million < 0.0)
            return "pricing." + price.model + " prices must not be negative";
    }
    return std::nullopt;
}

}  // namespace

std::expected<Config, error::ConfigError> load(const std::filesystem::path& path) {
    if (metadata_readable(path)) return load_from_file(path);

    // Logged for completeness: at start-up the logger does not exist yet, so these lines are not shown.
    auto& logger = log::get(log::kConfig);
    if (metadata_readable(kDefaultFile)) {
        logger.info("Using default configuration from: {}", error::debug_quote(kDefaultFile));
        return load_from_file(kDefaultFile);
    }
    if (auto directory = user_config_directory()) {
        std::filesystem::path user_file = *directory / "quellbox" / "config.yaml";
        if (metadata_readable(user_file)) {
            logger.info("Using user configuration from: {}", error::debug_quote(user_file.string()));
            return load_from_file(user_file);
        }
    }
    return std::unexpected(
        error::ConfigError::not_found("Configuration file not found: " + error::debug_quote(path.string()) +
                                      ". Create one from config/default.yaml"));
}

std::expected<Config, error::ConfigError> load_from_file(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(error::ConfigError::file_read(std::move(text.error())));
    if (!types::is_valid_utf8(*text)) {
        return std::unexpected(
            error::ConfigError::file_read(error::IoFailure::custom("stream did not contain valid UTF-8")));
    }
    auto config = read_config(*text);
    if (!config) return std::unexpected(error::ConfigError::parse(std::move(config.error().message)));
    if (auto failure = validation_failure(*config))
        return std::unexpected(error::ConfigError::validation(std::move(*failure)));
    return std::move(*config);
}

}  // namespace quellbox::config
