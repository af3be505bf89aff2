/*
 * Parses a directive list into pairs of target and level, and finds the level that applies to a
 * given target. One bad item makes parse() reject the whole expression, which parse_or_info()
 * answers with info for every target. Directives keep their written order, because level_for()
 * uses it to settle ties.
 */
#include "log/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace quellbox::log {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 6> kLevels{{
        {"trace", spdlog::level::trace},
        {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},
        {"error", spdlog::level::err},
        {"off", spdlog::level::off},
    }};
    for (const auto& [name, level] : kLevels) {
        // Only the input is lowered, since the table is in lower case. Lengths must match too:
        // "WARN" is accepted, "warning" is not.
        bool same = std::ranges::equal(
            text, name, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
        if (same) return level;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// A bare prefix is not enough, the match must end at a "::" boundary: "quellbox" covers
// "quellbox::llm" but not "quellboxes".
bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return true;
    if (!target.starts_with(directive_target)) return false;
    std::string_view rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    std::vector<Directive> directives;
    while (true) {
        std::size_t comma = text.find(',');
        // Without a further comma this takes all the remaining text. Blank items are skipped, so a
        // trailing comma does no harm.
        std::string_view item = trim(text.substr(0, comma));
        if (!item.empty()) {
            std::size_t equals = item.find('=');
            std::string_view target =
                equals == std::string_view::npos ? std::string_view{} : trim(item.substr(0, equals));
            auto level = parse_level(equals == std::string_view::npos ? item : trim(item.substr(equals + 1)));
            // "=info" is refused here; its empty target would otherwise be stored as one that
            // covers everything.
            if (!level || (equals != std::string_view::npos && target.empty())) return std::nullopt;
            directives.push_back(Directive{std::string(target), *level});
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // An expression without any directive lets errors through, as a filter with no setting at all would.
    if (directives.empty()) directives.push_back(Directive{"", spdlog::level::err});
    return LogFilter(std::move(directives));
}

LogFilter LogFilter::parse_or_info(std::string_view text) {
    if (auto filter = parse(text)) return std::move(*filter);
    return LogFilter({Directive{"", spdlog::level::info}});
}

// All directives that cover a target are prefixes of it, so the longer one is the more specific.
// With "info,quellbox::llm=debug", quellbox::llm gets debug and quellbox::cache gets info.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const Directive& directive : directives_) {
        // Later directives win over earlier ones of the same specificity.
        if (covers(directive.target, target) && (!best || directive.target.size() >= best->target.size())) {
            best = &directive;
        }
    }
    return best ? best->level : spdlog::level::off;
}

}  // namespace quellbox::log
