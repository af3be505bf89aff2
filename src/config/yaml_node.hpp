#pragma once
// YamlNode: one YAML document as a tree that keeps what the configuration reader has to see: every
// mapping entry in document order, how each scalar was written (plain scalars get their type from
// their text, quoted ones are always text) and where each node starts. An alias shares the node it
// names. parse_yaml builds the tree in one of two readings; the tree is immutable afterwards and may be
// read from any thread.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellbox::config {

struct YamlNode;
using YamlNodePtr = std::shared_ptr<const YamlNode>;

// What a plain scalar means under the YAML 1.2 core schema.
enum class ScalarType { Null, Boolean, Integer, Float, Text };

struct YamlNode {
    enum class Kind { Scalar, Sequence, Mapping };

    Kind kind = Kind::Scalar;
    std::string text;   // a scalar's text; empty when the value was left out
    bool plain = true;  // a scalar written without quotes or tag
    std::vector<YamlNodePtr> items;
    std::vector<std::pair<YamlNodePtr, YamlNodePtr>> entries;  // key, value
    int line = 1;                                              // 1-based
    int column = 1;

    // Text for quoted scalars; for plain ones the core-schema type of the text. Only for scalars.
    ScalarType scalar_type() const;
    // A plain scalar with nothing written: the value of a key with nothing after its colon.
    bool is_empty() const { return kind == Kind::Scalar && plain && text.empty(); }
    // " at line 3 column 5", for messages that point at this node.
    std::string position() const;
};

// Both readings expand merge keys ("<<"): keys written in the mapping win over merged ones, and of
// several merged mappings the earlier wins.
enum class YamlReading {
    // Written keys as written: a key may occur twice.
    Record,
    // A key given twice in one mapping is refused.
    Generic,
};

// The text's one document, or the reader's message with the line and column where it has them.
// No document at all, or more than one, is a failure.
std::expected<YamlNodePtr, std::string> parse_yaml(std::string_view text, YamlReading reading);

}  // namespace quellbox::config
