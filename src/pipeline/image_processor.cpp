#include "pipeline/image_processor.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "types/unicode_case.hpp"

namespace quellbox::pipeline {
namespace {

constexpr std::array<std::string_view, 11> kDecorativeWords{
    "logo",   "icon", "favicon",    "avatar",    "badge",      "button",
    "banner", "hero", "background", "wallpaper", "decoration",
};

constexpr std::array<std::string_view, 2> kDecorativeEndings{".ico", ".svg"};

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// A separator on both sides lets only whole components match: "tmp" is found in "/a/tmp/b.png",
// but not in "/a/tmpfiles/b.png" nor in "tmp/b.png", which has no leading separator.
bool in_directory(std::string_view path, std::string_view directory, char separator) {
    std::string pattern;
    pattern.reserve(directory.size() + 2);
    pattern.push_back(separator);
    pattern.append(directory);
    pattern.push_back(separator);
    return contains(path, pattern);
}

}  // namespace

bool ImageProcessor::is_decorative_path(std::string_view lowered_path) const {
    for (const std::string& directory : config_.ignored_directories) {
        if (in_directory(lowered_path, directory, '/') || in_directory(lowered_path, directory, '\\'))
            return true;
    }
    if (std::any_of(kDecorativeWords.begin(), kDecorativeWords.end(),
                    [&](std::string_view word) { return contains(lowered_path, word); })) {
        return true;
    }
    return std::any_of(kDecorativeEndings.begin(), kDecorativeEndings.end(),
                       [&](std::string_view ending) { return lowered_path.ends_with(ending); });
}

std::vector<types::ImageProcessingResult> ImageProcessor::process(
    const std::vector<types::ImageInput>& images) const {
    std::vector<types::ImageProcessingResult> results;
    results.reserve(images.size());
    for (const types::ImageInput& image : images) {
        if (config_.drop_decorative && is_decorative_path(types::to_lower(image.path))) {
            results.push_back(types::ImageProcessingResult::dropped(image.path));
        } else {
            results.push_back(types::ImageProcessingResult::compressed(image.path));
        }
    }
    return results;
}

}  // namespace quellbox::pipeline
