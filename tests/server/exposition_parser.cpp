#include "server/exposition_parser.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <set>

namespace quellbox::testing {
namespace {

// The ranges are spelled out, so the locale plays no part and bytes outside ASCII are refused.
bool name_start(char c, bool colon) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
// Digits count only after the first character: `http2` is a name, `2xx` is not.
bool name_char(char c, bool colon) { return name_start(c, colon) || (c >= '0' && c <= '9'); }

// Reads a metric name (colon allowed) or a label name from the front of `rest`.
std::string take_name(std::string_view& rest, bool colon) {
    std::size_t n = 0;
    // An empty result means there is no name here; `rest` is then untouched, so callers test for
    // emptiness and not for an error.
    if (rest.empty() || !name_start(rest[0], colon)) return {};
    while (n < rest.size() && name_char(rest[n], colon)) ++n;
    std::string name(rest.substr(0, n));
    rest.remove_prefix(n);
    return name;
}

std::expected<double, std::string> parse_value(std::string_view text) {
    if (text == "+Inf") return INFINITY;
    if (text == "-Inf") return -INFINITY;
    if (text == "NaN") return NAN;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::unexpected("bad value '" + std::string(text) + "'");
    return value;
}

std::expected<Labels, std::string> take_labels(std::string_view& rest) {
    Labels labels;
    rest.remove_prefix(1);  // {
    while (true) {
        if (!rest.empty() && rest[0] == '}') break;
        std::string name = take_name(rest, false);
        if (name.empty()) return std::unexpected("bad label name");
        if (rest.size() < 2 || rest[0] != '=' || rest[1] != '"')
            return std::unexpected("expected =\" after " + name);
        rest.remove_prefix(2);
        std::string value;
        while (true) {
            if (rest.empty()) return std::unexpected("unterminated label value");
            const char c = rest[0];
            rest.remove_prefix(1);
            if (c == '"') break;
            if (c != '\\') {
                value += c;
                continue;
            }
            if (rest.empty()) return std::unexpected("escape at end of line");
            const char e = rest[0];
            rest.remove_prefix(1);
            if (e == '\\')
                value += '\\';
            else if (e == '"')
                value += '"';
            else if (e == 'n')
                value += '\n';
            else
                return std::unexpected(std::string("unknown escape \\") + e);
        }
        if (!labels.emplace(name, std::move(value)).second) return std::unexpected("label repeated: " + name);
        if (!rest.empty() && rest[0] == ',') {
            rest.remove_prefix(1);
            continue;
        }
        if (rest.empty() || rest[0] != '}') return std::unexpected("expected , or }");
    }
    rest.remove_prefix(1);  // }
    return labels;
}

// The family a sample belongs to: histograms own their _bucket, _sum and _count series.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            std::string base = name.substr(0, name.size() - suffix.size());
            auto type = types.find(base);
            if (type != types.end() && (type->second == "histogram" || type->second == "summary"))
                return base;
        }
    }
    return name;
}

// Labels come from a sorted map, so `m{a="1",b="2"}` and `m{b="2",a="1"}` give one key. The
// control characters cannot occur in names and keep name and value apart.
std::string series_key(const Sample& sample) {
    std::string key = sample.name;
    for (const auto& [name, value] : sample.labels) key += '\x1f' + name + '\x1e' + value;
    return key;
}

// Buckets cumulative and ending in +Inf equal to _count, per label set without "le".
std::expected<void, std::string> check_histogram(const std::string& family,
                                                 const std::vector<Sample>& samples) {
    std::map<std::string, std::vector<std::pair<double, double>>> buckets;
    std::map<std::string, double> counts;
    auto key_without_le = [](Labels labels) {
        labels.erase("le");
        return series_key(Sample{"", std::move(labels), 0});
    };
    for (const Sample& s : samples) {
        if (s.name == family + "_bucket") {
            auto le = s.labels.find("le");
            if (le == s.labels.end()) return std::unexpected(family + "_bucket without le");
            auto bound = parse_value(le->second);
            if (!bound) return std::unexpected(bound.error());
            buckets[key_without_le(s.labels)].emplace_back(*bound, s.value);
        } else if (s.name == family + "_count") {
            counts[key_without_le(s.labels)] = s.value;
        }
    }
    for (const auto& [key, list] : buckets) {
        for (std::size_t i = 1; i < list.size(); ++i) {
            if (list[i].first <= list[i - 1].first)
                return std::unexpected(family + ": bounds not increasing");
            if (list[i].second < list[i - 1].second)
                return std::unexpected(family + ": buckets not cumulative");
        }
        if (list.empty() || !std::isinf(list.back().first))
            return std::unexpected(family + ": no +Inf bucket");
        auto count = counts.find(key);
        if (count == counts.end()) return std::unexpected(family + ": no _count");
        if (count->second != list.back().second)
            return std::unexpected(family + ": +Inf bucket differs from _count");
    }
    return {};
}

}  // namespace

// EXPECT is used because ASSERT cannot return from a function with a result. With no match the NaN
// returned equals no number, so a caller's comparison fails as well.
double Exposition::value(std::string_view name, const Labels& labels) const {
    const Sample* found = nullptr;
    for (const Sample& s : samples) {
        if (s.name == name && s.labels == labels) {
            EXPECT_EQ(found, nullptr) << "two samples " << name;
            found = &s;
        }
    }
    EXPECT_NE(found, nullptr) << "no sample " << name;
    return found ? found->value : NAN;
}

std::vector<Sample> Exposition::all(std::string_view name) const {
    std::vector<Sample> found;
    for (const Sample& s : samples) {
        if (s.name == name) found.push_back(s);
    }
    return found;
}

std::expected<Exposition, std::string> parse_exposition(std::string_view text) {
    Exposition out;
    if (!text.empty() && !text.ends_with('\n'))
        return std::unexpected("the text does not end with a line feed");
    std::set<std::string> finished_families;  // families whose group of lines has ended
    std::set<std::string> series;
    std::string current;  // the family of the lines read last
    std::map<std::string, std::vector<Sample>> by_family;
    std::size_t line_number = 0;

    auto enter = [&](const std::string& family) -> std::expected<void, std::string> {
        if (family == current) return {};
        if (finished_families.contains(family))
            return std::unexpected("family " + family + " is split apart");
        if (!current.empty()) finished_families.insert(current);
        current = family;
        return {};
    };

    while (!text.empty()) {
        ++line_number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        auto fail = [&](const std::string& why) {
            return std::unexpected("line " + std::to_string(line_number) + ": " + why + " in '" +
                                   std::string(line) + "'");
        };
        if (line.empty()) continue;

        if (line[0] == '#') {
            std::string_view rest = line.substr(1);
            if (!rest.starts_with(" HELP ") && !rest.starts_with(" TYPE ")) continue;  // a plain comment
            const bool is_type = rest.starts_with(" TYPE ");
            rest.remove_prefix(6);
            std::string name = take_name(rest, true);
            if (name.empty() || rest.empty() || rest[0] != ' ') return fail("bad metadata line");
            rest.remove_prefix(1);
            if (auto entered = enter(name); !entered) return fail(entered.error());
            if (is_type) {
                static const std::set<std::string_view> kTypes = {"counter", "gauge", "histogram", "summary",
                                                                  "untyped"};
                if (!kTypes.contains(rest)) return fail("unknown type");
                if (by_family.contains(name)) return fail("TYPE after the family's samples");
                if (!out.types.emplace(name, std::string(rest)).second) return fail("second TYPE");
            } else {
                if (rest.find("\\") != std::string_view::npos &&
                    rest.find("\\\\") == std::string_view::npos &&
                    rest.find("\\n") == std::string_view::npos) {
                    return fail("unknown escape in HELP");
                }
                if (!out.help.emplace(name, std::string(rest)).second) return fail("second HELP");
            }
            continue;
        }

        Sample sample;
        std::string_view rest = line;
        sample.name = take_name(rest, true);
        if (sample.name.empty()) return fail("bad metric name");
        if (!rest.empty() && rest[0] == '{') {
            auto labels = take_labels(rest);
            if (!labels) return fail(labels.error());
            sample.labels = std::move(*labels);
        }
        if (rest.empty() || rest[0] != ' ') return fail("no value");
        rest.remove_prefix(1);
        const std::size_t space = rest.find(' ');
        auto value = parse_value(rest.substr(0, space));
        if (!value) return fail(value.error());
        if (space != std::string_view::npos) {
            std::int64_t timestamp = 0;
            std::string_view stamp = rest.substr(space + 1);
            auto [p, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), timestamp);
            if (ec != std::errc{} || p != stamp.data() + stamp.size()) return fail("bad timestamp");
        }
        sample.value = *value;

        const std::string family = family_of(sample.name, out.types);
        if (auto entered = enter(family); !entered) return fail(entered.error());
        if (!series.insert(series_key(sample)).second) return fail("duplicate series");
        by_family[family].push_back(sample);
        out.samples.push_back(std::move(sample));
    }

    for (const auto& [family, type] : out.types) {
        if (type != "histogram") continue;
        if (auto checked = check_histogram(family, by_family[family]); !checked)
            return std::unexpected(checked.error());
    }
    return out;
}

}  // namespace quellbox::testing
