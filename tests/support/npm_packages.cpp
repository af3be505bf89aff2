#include "support/npm_packages.hpp"

#include <cstdlib>

namespace quellbox::testing {

std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // A single quote closes the word, adds an escaped quote and reopens it: it's becomes
            // 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::filesystem::path beside_test_binary(std::string_view name) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

bool install_npm_packages(const std::filesystem::path& dir) {
    const std::string command =
        "cd " + shell_quoted(dir.string()) +
        " && flock .install-lock sh -c 'cmp -s package-lock.json node_modules/.installed-lock || "
        "{ npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json "
        "node_modules/.installed-lock; }'";
    return std::system(command.c_str()) == 0;
}

}  // namespace quellbox::testing
