#pragma once
// A strict reader of the Prometheus text exposition format, version 0.0.4, for tests: it refuses what
// a scraper would refuse or misread (bad names, unknown escapes, families split apart, a TYPE after
// the family's samples, duplicate series, non-cumulative buckets, a +Inf bucket that differs from
// _count) and hands back every sample with its label values unescaped.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quellbox::testing {

using Labels = std::map<std::string, std::string>;

struct Sample {
    std::string name;
    Labels labels;
    double value = 0;
};

struct Exposition {
    std::vector<Sample> samples;
    std::map<std::string, std::string> types;  // family name -> counter, gauge, histogram, ...
    std::map<std::string, std::string> help;

    // The value of the one sample with this name and exactly these labels; fails the test otherwise.
    double value(std::string_view name, const Labels& labels = {}) const;
    // Every sample of this name.
    std::vector<Sample> all(std::string_view name) const;
};

// The parsed text, or what is wrong with it and on which line.
std::expected<Exposition, std::string> parse_exposition(std::string_view text);

}  // namespace quellbox::testing
