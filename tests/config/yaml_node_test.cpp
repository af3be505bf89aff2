#include "config/yaml_node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quellbox::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A mapping's entries as (key text, scalar value text) pairs.
std::vector<std::pair<std::string, std::string>> scalar_entries(const YamlNode& mapping) {
    // A vector and not a map, because the tests depend on the order of entries and on seeing
    // repeated keys.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, value] : mapping.entries) out.emplace_back(key->text, value->text);
    return out;
}

// Returns a reference into the tree, valid only while the parsed root lives. With a repeated key
// the first entry wins.
const YamlNode& value_of(const YamlNode& mapping, std::string_view key) {
    for (const auto& [k, v] : mapping.entries) {
        if (k->text == key) return *v;
    }
    // GoogleTest reports the exception as a failure, so a missing key ends the test instead of
    // yielding a bad reference.
    throw std::out_of_range(std::string(key));
}

// The parameter is the reading itself, so the same expectations must hold for both.
class MergeKeys : public ::testing::TestWithParam<YamlReading> {};

TEST_P(MergeKeys, AreExpandedWithWrittenKeysWinning) {
    auto root = parse_yaml(
        "a: &a {x: 1, y: 1}\n"
        "b: &b {y: 2, z: 2}\n"
        "one:\n  <<: *a\n  x: own\n"
        "many:\n  <<: [*b, *a]\n"
        "nested:\n  <<: {<<: *a, w: 3}\n",
        GetParam());
    // Stops before `**root` is used on a failed parse.
    ASSERT_TRUE(root.has_value()) << root.error();
    // Written keys come first and merged ones follow, whatever the place of `<<`, which itself
    // doesn't appear as an entry.
    EXPECT_THAT(scalar_entries(value_of(**root, "one")), ElementsAre(Pair("x", "own"), Pair("y", "1")));
    // In a list of merges the earlier mapping wins: `b` stands first, so `y` is 2 and not the 1
    // from `a`.
    EXPECT_THAT(scalar_entries(value_of(**root, "many")),
                ElementsAre(Pair("y", "2"), Pair("z", "2"), Pair("x", "1")));
    // The merged mapping has a merge of its own, which is expanded too: its written `w` first,
    // then `x` and `y` from `a`.
    EXPECT_THAT(scalar_entries(value_of(**root, "nested")),
                ElementsAre(Pair("w", "3"), Pair("x", "1"), Pair("y", "1")));
}

INSTANTIATE_TEST_SUITE_P(YamlNode, MergeKeys, ::testing::Values(YamlReading::Record, YamlReading::Generic),
                         [](const auto& info) {
                             return info.param == YamlReading::Record ? "Record" : "Generic";
                         });

TEST(YamlNode, RecordReadingKeepsKeysWrittenTwice) {
    auto root = parse_yaml("m:\n  <<: {x: 1, k: 0}\n  k: 1\n  k: 2\n", YamlReading::Record);
    ASSERT_TRUE(root.has_value()) << root.error();
    EXPECT_THAT(scalar_entries(value_of(**root, "m")),
                ElementsAre(Pair("k", "1"), Pair("k", "2"), Pair("x", "1")));
}

// One text that the `Generic` reading must refuse, with a piece of the expected message.
struct RefusalCase {
    std::string name;
    std::string yaml;
    std::string message_part;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class GenericReadingRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GenericReadingRefuses, WithAMessage) {
    auto root = parse_yaml(GetParam().yaml, YamlReading::Generic);
    // Needed before `error()`, which has meaning only when no tree was returned.
    ASSERT_FALSE(root.has_value());
    EXPECT_THAT(root.error(), HasSubstr(GetParam().message_part));
}

// Keys are compared by resolved value, not spelling: `true` and `True` are the same boolean, and
// the message names the second. Merging accepts a mapping or a list of mappings, so one scalar in
// the list spoils it. An alias inside the node it names would make the tree contain itself.
INSTANTIATE_TEST_SUITE_P(
    YamlNode, GenericReadingRefuses,
    ::testing::Values(RefusalCase{"DuplicateKey", "a: 1\nb:\n  c: 1\n  c: 2\n",
                                  "duplicate field `c` at line 4 column 3"},
                      RefusalCase{"SameKeyWrittenTwoWays", "true: 1\nTrue: 2\n", "duplicate field `True`"},
                      RefusalCase{"MergeOfScalar", "a:\n  <<: 5\n", "to merge"},
                      RefusalCase{"MergeOfListWithScalar", "a:\n  <<: [{x: 1}, 5]\n", "to merge"},
                      RefusalCase{"AliasInsideItsOwnNode", "a: &a [*a]\n", "alias"}),
    [](const auto& info) { return info.param.name; });

// `yaml_value` is pasted after `v: ` and may carry quotes or a comment; `text` is what must remain
// of it.
struct ScalarCase {
    std::string yaml_value;
    std::string text;
    // False for quoted scalars, which is what separates the text "null" from a real null.
    bool plain;
    ScalarType type;
};

// The brackets make the row with an empty value visible in the output.
void PrintTo(const ScalarCase& c, std::ostream* out) { *out << "[" << c.yaml_value << "]"; }

class ResolvesScalar : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ResolvesScalar, ByTheCoreSchema) {
    // A key after the value tells a value left out from the next key.
    auto root = parse_yaml("v: " + GetParam().yaml_value + "\nnull: next\n", YamlReading::Record);
    ASSERT_TRUE(root.has_value()) << root.error();
    // The tested value belongs to the first key. `root` has to outlive this reference, as it
    // points into the tree.
    const YamlNode& value = *(*root)->entries.at(0).second;
    EXPECT_EQ(value.text, GetParam().text);
    EXPECT_EQ(value.plain, GetParam().plain);
    EXPECT_EQ(value.scalar_type(), GetParam().type);
}

// Near misses fall back to text: `0o19` has a digit that isn't octal, and `1e` lacks its exponent
// digits. Rows go by index because these values can't serve as test names.
INSTANTIATE_TEST_SUITE_P(YamlNode, ResolvesScalar,
                         ::testing::Values(ScalarCase{"", "", true, ScalarType::Null},
                                           ScalarCase{"~", "~", true, ScalarType::Null},
                                           ScalarCase{"null", "null", true, ScalarType::Null},
                                           ScalarCase{"NULL  # note", "NULL", true, ScalarType::Null},
                                           ScalarCase{"\"null\"", "null", false, ScalarType::Text},
                                           ScalarCase{"nullish", "nullish", true, ScalarType::Text},
                                           ScalarCase{"TRUE", "TRUE", true, ScalarType::Boolean},
                                           ScalarCase{"yes", "yes", true, ScalarType::Text},
                                           ScalarCase{"-12", "-12", true, ScalarType::Integer},
                                           ScalarCase{"0x1F", "0x1F", true, ScalarType::Integer},
                                           ScalarCase{"0o19", "0o19", true, ScalarType::Text},
                                           ScalarCase{"1.", "1.", true, ScalarType::Float},
                                           ScalarCase{"-.5e+3", "-.5e+3", true, ScalarType::Float},
                                           ScalarCase{".Inf", ".Inf", true, ScalarType::Float},
                                           ScalarCase{"1e", "1e", true, ScalarType::Text},
                                           ScalarCase{"'7'", "7", false, ScalarType::Text}));

}  // namespace
}  // namespace quellbox::config
