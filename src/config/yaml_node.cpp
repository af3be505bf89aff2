/*
 * Turns the events yaml-cpp emits for a document into a tree of YamlNode objects and then expands
 * the merge keys in it. parse_yaml drives both steps: TreeBuilder keeps a stack of open
 * collections and attaches each new node to the one on top, while an anchor map lets an alias add
 * the same node again. The parser goes on sending events after the builder has met an error, so
 * the builder remembers the first one and drops later nodes. expand_merges needs the finished tree
 * and relies on the builder having refused aliases that would form a cycle.
 */
#include "config/yaml_node.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace quellbox::config {
namespace {

// Empty text fails, so a bare 0x or a lone minus sign is not taken for a number once its prefix is
// stripped. The cast is needed because std::isxdigit is undefined for negative values, which a
// plain char above 0x7F can have.
template <class Accept>
bool all_of(std::string_view text, Accept accept) {
    return !text.empty() &&
           std::ranges::all_of(text, [&](char c) { return accept(static_cast<unsigned char>(c)); });
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(unsigned char c) { return std::isxdigit(c) != 0; }
bool is_octal_digit(unsigned char c) { return c >= '0' && c <= '7'; }

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::ranges::find(words, text) != words.end();
}

// Empty text counts as null too, so a value left out and a written ~ share one type;
// YamlNode::is_empty tells them apart.
bool is_null_text(std::string_view text) {
    return text.empty() || is_one_of(text, {"~", "null", "Null", "NULL"});
}

// Just these six spellings match, so a plain yes, no, on or off stays text.
bool is_bool_text(std::string_view text) {
    return is_one_of(text, {"true", "True", "TRUE", "false", "False", "FALSE"});
}

// Checks the form, not the size: digits too many for a machine integer still pass. A sign goes
// with decimal digits only: +12 passes, but -0x1F misses the prefix tests, loses its sign and then
// fails on the x.
bool is_integer_text(std::string_view text) {
    if (text.starts_with("0x")) return all_of(text.substr(2), is_hex_digit);
    if (text.starts_with("0o")) return all_of(text.substr(2), is_octal_digit);
    if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
    return all_of(text, is_digit);
}

// [-+]? ( . digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?, or the spelled-out infinities and NaN.
bool is_float_text(std::string_view text) {
    // NaN is tested before the sign is stripped and infinity after it, so -.inf is a float while
    // -.nan is not.
    if (is_one_of(text, {".nan", ".NaN", ".NAN"})) return true;
    if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
    if (is_one_of(text, {".inf", ".Inf", ".INF"})) return true;
    // Consumes the leading digits of text and returns their count, so the calls have to follow the
    // order of the grammar. For 1.5e3 they take 1, 5 and 3 in turn and leave text empty.
    auto digits = [&] {
        std::size_t n = 0;
        while (n < text.size() && is_digit(static_cast<unsigned char>(text[n]))) ++n;
        text.remove_prefix(n);
        return n;
    };
    std::size_t whole = digits();
    std::size_t fraction = 0;
    if (text.starts_with('.')) {
        text.remove_prefix(1);
        fraction = digits();
    }
    // Digits on one side of the point are enough: "1." and ".5" pass, a lone point does not.
    if (whole == 0 && fraction == 0) return false;
    if (text.starts_with('e') || text.starts_with('E')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
        if (digits() == 0) return false;
    }
    // Anything left over rules out a number, as in 1.2.3, where .3 remains.
    return text.empty();
}

// The event parser reports a written null ("~", "null") and a value left out alike. The two mean
// different things to the configuration reader (a section left empty is an empty mapping, a null
// section is an error), so look at what the source holds where the parser points.
std::string null_text_at(std::string_view source, int pos) {
    // A position at or past the end of the source, as after a final colon, means that nothing was
    // written.
    if (pos < 0 || static_cast<std::size_t>(pos) >= source.size()) return {};
    std::string_view rest = source.substr(static_cast<std::size_t>(pos));
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
        if (!rest.starts_with(word)) continue;
        std::string_view after = rest.substr(word.size());
        // The word has to end here, so text that begins with nullable does not count as null.
        // Comma and closing brackets end it inside flow collections such as [~, 1].
        bool ends_token =
            after.empty() || std::string_view(" \t\r\n,]}").find(after[0]) != std::string_view::npos;
        // A word followed by ": " is the next key, not this value.
        std::size_t next = after.find_first_not_of(" \t");
        // This decides the case of a space before the colon. In "null: 1" the colon already fails
        // ends_token, but in "null : 1" the space passes it.
        bool is_key = next != std::string_view::npos && after[next] == ':' &&
                      (next + 1 == after.size() || std::isspace(static_cast<unsigned char>(after[next + 1])));
        if (ends_token && !is_key) return std::string(word);
    }
    return {};
}

// yaml-cpp counts lines and columns from 0, messages count from 1.
std::string position_text(const YAML::Mark& mark) {
    return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

// Two keys are the same entry when they mean the same value; keys that are not scalars never collide.
std::optional<std::string> key_identity(const YamlNode& key) {
    if (key.kind != YamlNode::Kind::Scalar) return std::nullopt;
    // The leading letter keeps types apart: a plain 1 gives i1 and a quoted one s1, so both may
    // stand in one mapping, while ~ and null both give n and collide.
    switch (key.scalar_type()) {
        case ScalarType::Null:
            return "n";
        case ScalarType::Boolean:
            // The first letter is enough, because is_bool_text has already limited the text to
            // spellings of true and false.
            return std::string(std::tolower(key.text[0]) == 't' ? "b1" : "b0");
        case ScalarType::Integer:
            return "i" + key.text;
        case ScalarType::Float:
            return "f" + key.text;
        case ScalarType::Text:
            return "s" + key.text;
    }
    return std::nullopt;
}

// A node is attached to its parent when it starts, not when it ends; a collection is then filled
// through the non-const pointer kept in Open.
class TreeBuilder final : public YAML::EventHandler {
  public:
    // The source is viewed, not copied, so it must outlive the builder. It must also be the text
    // the parser reads, because null_text_at indexes it with the parser's positions.
    TreeBuilder(std::string_view source, YamlReading reading) : source_(source), reading_(reading) {}

    // Moves the members out, so call it once, after parsing has ended. An error wins over the
    // tree, which may be incomplete by then.
    std::expected<YamlNodePtr, std::string> result() && {
        if (error_) return std::unexpected(std::move(*error_));
        return std::move(root_);
    }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        add(make_node(YamlNode::Kind::Scalar, mark, anchor, null_text_at(source_, mark.pos), true));
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) return fail("unknown anchor" + position_text(mark));
        // make_node registers an anchor as soon as its collection starts, so an alias inside that
        // collection does find it. Accepting &a [*a] would make the node own itself through
        // shared_ptr, and it would never be freed.
        bool still_open =
            std::ranges::any_of(open_, [&](const Open& open) { return open.node.get() == it->second.get(); });
        if (still_open)
            return fail("an alias may not refer to a node that contains it" + position_text(mark));
        add(it->second);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        // yaml-cpp passes the tag "?" for an untagged plain scalar and "!" for a quoted one. So 12
        // can become an integer, while a quoted or !!str 12 stays text.
        add(make_node(YamlNode::Kind::Scalar, mark, anchor, value, tag == "?"));
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(make_node(YamlNode::Kind::Sequence, mark, anchor, {}, true));
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(make_node(YamlNode::Kind::Mapping, mark, anchor, {}, true));
    }
    void OnMapEnd() override { close(); }

  private:
    // A collection whose end event has not come yet. In a mapping, a null pending_key means that
    // the next node is a key; keys is filled in the Generic reading only.
    struct Open {
        std::shared_ptr<YamlNode> node;
        std::string path;
        YamlNodePtr pending_key;
        std::unordered_set<std::string> keys;
    };

    std::shared_ptr<YamlNode> make_node(YamlNode::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor,
                                        std::string text, bool plain) {
        auto node = std::make_shared<YamlNode>();
        node->kind = kind;
        node->text = std::move(text);
        node->plain = plain;
        node->line = mark.line + 1;
        node->column = mark.column + 1;
        if (anchor != YAML::NullAnchor) anchors_[anchor] = node;
        return node;
    }

    void open(std::shared_ptr<YamlNode> node) {
        if (error_) return;
        // Take the path before add, which changes what child_path reads by growing items or
        // clearing pending_key. The third item is list[2] because items still holds two nodes
        // here.
        std::string path = child_path();
        add(node);
        open_.push_back(Open{std::move(node), std::move(path), nullptr, {}});
    }

    // Where the next node added goes, as messages name it: "server", "list[2]".
    std::string child_path() const {
        if (open_.empty()) return {};
        const Open& parent = open_.back();
        if (parent.node->kind == YamlNode::Kind::Sequence) {
            return parent.path + "[" + std::to_string(parent.node->items.size()) + "]";
        }
        // Without a pending key the new collection is itself a key and has no name yet, hence the
        // question mark.
        std::string key = parent.pending_key ? parent.pending_key->text : std::string("?");
        return parent.path.empty() ? key : parent.path + "." + key;
    }

    void close() {
        // Once an error is set open() pushes nothing, so popping for the matching end events could
        // run the stack empty, and pop_back on an empty vector is undefined.
        if (error_) return;
        open_.pop_back();
    }

    void add(YamlNodePtr node) {
        if (error_) return;
        if (open_.empty()) {
            root_ = std::move(node);
            return;
        }
        Open& parent = open_.back();
        if (parent.node->kind == YamlNode::Kind::Sequence) {
            parent.node->items.push_back(std::move(node));
        } else if (!parent.pending_key) {
            parent.pending_key = std::move(node);
        } else {
            YamlNodePtr key = std::move(parent.pending_key);
            parent.pending_key = nullptr;
            if (reading_ == YamlReading::Generic) {
                // The check runs when the value arrives, but the message points at the repeated
                // key. A second a under server gives "server: duplicate field `a`" and that key's
                // position.
                if (auto identity = key_identity(*key); identity && !parent.keys.insert(*identity).second) {
                    std::string where = parent.path.empty() ? "" : parent.path + ": ";
                    return fail(where + "duplicate field `" + key->text + "`" + key->position());
                }
            }
            parent.node->entries.emplace_back(std::move(key), std::move(node));
        }
    }

    void fail(std::string message) {
        // The first error is kept; OnAlias can still get here after it.
        if (!error_) error_ = std::move(message);
    }

    std::string_view source_;
    YamlReading reading_;
    std::vector<Open> open_;
    std::unordered_map<YAML::anchor_t, std::shared_ptr<YamlNode>> anchors_;
    YamlNodePtr root_;
    std::optional<std::string> error_;
};

bool is_merge_key(const YamlNode& key) { return key.kind == YamlNode::Kind::Scalar && key.text == "<<"; }

// Expands the merge keys of `node` and of everything below it, each shared node once.
std::expected<void, std::string> expand_merges(YamlNode& node, std::unordered_set<const YamlNode*>& done) {
    // Aliases make nodes reachable by several paths. Without this set, nested aliases would have
    // the same subtree walked once for each path.
    if (!done.insert(&node).second) return {};
    auto expand_child = [&](const YamlNodePtr& child) {
        // The tree is still private to parse_yaml; its nodes are handed out as const only afterwards.
        return expand_merges(const_cast<YamlNode&>(*child), done);
    };
    // Children come first, so a mapping about to be merged has already had its own merge keys
    // expanded, and copying its entries brings the inherited ones along.
    for (const YamlNodePtr& item : node.items) {
        if (auto expanded = expand_child(item); !expanded) return expanded;
    }
    for (const auto& [key, value] : node.entries) {
        if (auto expanded = expand_child(key); !expanded) return expanded;
        if (auto expanded = expand_child(value); !expanded) return expanded;
    }
    if (node.kind != YamlNode::Kind::Mapping ||
        std::ranges::none_of(node.entries, [](const auto& entry) { return is_merge_key(*entry.first); })) {
        return {};
    }

    std::vector<std::pair<YamlNodePtr, YamlNodePtr>> entries;
    std::vector<const YamlNode*> sources;
    for (auto& entry : node.entries) {
        if (!is_merge_key(*entry.first)) {
            entries.push_back(std::move(entry));
            continue;
        }
        const YamlNode& merged = *entry.second;
        if (merged.kind == YamlNode::Kind::Mapping) {
            // A raw pointer is enough: merge entries are not moved out of node.entries, which
            // keeps their values alive until it is replaced at the end.
            sources.push_back(&merged);
            continue;
        }
        if (merged.kind == YamlNode::Kind::Sequence) {
            for (const YamlNodePtr& item : merged.items) {
                if (item->kind != YamlNode::Kind::Mapping) {
                    return std::unexpected("expected a mapping to merge" + item->position());
                }
                sources.push_back(item.get());
            }
            continue;
        }
        return std::unexpected("expected a mapping or a list of mappings to merge" + merged.position());
    }

    // Holds the written keys at first. They are not checked against each other, so repeated keys
    // of the Record reading survive.
    std::unordered_set<std::string> present;
    for (const auto& [key, value] : entries) {
        if (auto identity = key_identity(*key)) present.insert(*identity);
    }
    for (const YamlNode* source : sources) {
        // Written a: 1 with sources {a: 2, b: 3} and {b: 4, c: 5} gives a: 1, b: 3, c: 5. Merged
        // entries follow the written ones and share their nodes with the source, so their
        // positions point there. Keys without an identity are added unchecked.
        for (const auto& [key, value] : source->entries) {
            auto identity = key_identity(*key);
            if (identity && !present.insert(*identity).second) continue;
            entries.emplace_back(key, value);
        }
    }
    // This drops the merge entries and may free the mappings behind sources, so it has to come
    // after the copying.
    node.entries = std::move(entries);
    return {};
}

// Receives the events of a document after the first one; only its existence matters.
class IgnoreEvents final : public YAML::EventHandler {
  public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

}  // namespace

// The order of the tests matters: is_float_text accepts bare digits too, so 12 has to be caught as
// an integer first.
ScalarType YamlNode::scalar_type() const {
    if (!plain) return ScalarType::Text;
    if (is_null_text(text)) return ScalarType::Null;
    if (is_bool_text(text)) return ScalarType::Boolean;
    if (is_integer_text(text)) return ScalarType::Integer;
    if (is_float_text(text)) return ScalarType::Float;
    return ScalarType::Text;
}

std::string YamlNode::position() const {
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<YamlNodePtr, std::string> parse_yaml(std::string_view text, YamlReading reading) {
    std::istringstream input{std::string(text)};
    TreeBuilder builder(text, reading);
    try {
        YAML::Parser parser(input);
        if (!parser.HandleNextDocument(builder)) return std::unexpected("EOF while parsing a value");
        // The parser needs a handler even for a document that is going to be refused.
        IgnoreEvents ignore;
        if (parser.HandleNextDocument(ignore)) return std::unexpected("more than one YAML document");
    } catch (const YAML::ParserException& e) {
        return std::unexpected(e.msg + position_text(e.mark));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Builder errors are looked at only now, so a syntax error further down or a second document
    // is reported ahead of a duplicate key.
    auto tree = std::move(builder).result();
    if (tree) {
        std::unordered_set<const YamlNode*> done;
        // A failed expansion can leave entries moved out of their mapping, so the tree is dropped
        // and only the message returned.
        if (auto expanded = expand_merges(const_cast<YamlNode&>(**tree), done); !expanded) {
            return std::unexpected(std::move(expanded.error()));
        }
    }
    return tree;
}

}  // namespace quellbox::config
