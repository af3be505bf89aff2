#pragma once
// read_config: a YAML text into a Config. Sections left out keep their section defaults, keys left out
// of a present section take their key defaults, unknown keys are skipped with their whole value, and
// every failure (syntax, type, range, a key given twice) is one message with the line and column where
// known. Stateless; safe from any thread.

#include <expected>
#include <string_view>

#include "config/config.hpp"
#include "error/config_error.hpp"

namespace quellbox::config {

std::expected<Config, error::ParseFailure> read_config(std::string_view yaml);

}  // namespace quellbox::config
