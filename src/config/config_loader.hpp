#pragma once
// Finding, reading and checking the configuration file. load searches the places in a fixed order and
// loads the first file that exists; load_from_file reads, parses and validates one file. Called once
// at start-up; they touch only the file system and the environment, and are safe from any thread.

#include <expected>
#include <filesystem>

#include "config/config.hpp"
#include "error/config_error.hpp"

namespace quellbox::config {

// The file found first of: `path`; "config/default.yaml"; "quellbox/config.yaml" in the user's
// configuration directory ($XDG_CONFIG_HOME when absolute, else ~/.config). A place exists when its
// metadata can be read; the search stops at the first that exists, whatever happens when loading it.
std::expected<Config, error::ConfigError> load(const std::filesystem::path& path);

// Reads the file as UTF-8, parses it and checks the values no type restricts.
std::expected<Config, error::ConfigError> load_from_file(const std::filesystem::path& path);

}  // namespace quellbox::config
