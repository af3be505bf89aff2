#pragma once
// Node programs that tests run, with npm packages pinned by a lock file. The build copies each program
// and its package files into a directory beside the test binary; the packages are installed there on
// first use. Safe to call from several test processes at once.

#include <filesystem>
#include <string>
#include <string_view>

namespace quellbox::testing {

// The text as one single-quoted word for sh.
std::string shell_quoted(std::string_view text);

// The directory `name` beside the running test binary.
std::filesystem::path beside_test_binary(std::string_view name);

// Installs the packages of `dir` (npm ci) when its lock file changed since the last install there; the
// check and the install happen under a file lock. False when the install failed.
bool install_npm_packages(const std::filesystem::path& dir);

}  // namespace quellbox::testing
