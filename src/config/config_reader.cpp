#include "config/config_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/yaml_node.hpp"
#include "error/debug_quote.hpp"

namespace quellbox::config {
namespace {

using Status = std::expected<void, std::string>;

// Builds the dotted path used in messages: `server` and `bind` give `server.bind`, while at the
// root the empty path gives just `server`.
std::string join(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// Puts the path in front when there is one and the node's position behind, so callers pass only
// the bare message.
std::unexpected<std::string> fail(const YamlNode& node, std::string_view path, std::string_view message) {
    std::string text = path.empty() ? std::string(message) : std::string(path) + ": " + std::string(message);
    return std::unexpected(text + node.position());
}

// Names what was found, for the `invalid type` messages. Only scalars get past the first switch,
// and those that are not null, boolean, integer or float are shown as a quoted string.
std::string describe(const YamlNode& node) {
    switch (node.kind) {
        case YamlNode::Kind::Sequence:
            return "sequence";
        case YamlNode::Kind::Mapping:
            return "map";
        case YamlNode::Kind::Scalar:
            break;
    }
    switch (node.scalar_type()) {
        case ScalarType::Null:
            return "unit value";
        case ScalarType::Boolean:
            return "boolean `" + node.text + "`";
        case ScalarType::Integer:
            return "integer `" + node.text + "`";
        case ScalarType::Float:
            return "floating point `" + node.text + "`";
        case ScalarType::Text:
            break;
    }
    return "string " + error::debug_quote(node.text);
}

std::unexpected<std::string> wrong_type(const YamlNode& node, std::string_view path,
                                        std::string_view expected) {
    return fail(node, path, "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

// The kind test comes first, so scalar_type is asked of scalars only.
bool is_plain(const YamlNode& node, ScalarType type) {
    return node.kind == YamlNode::Kind::Scalar && node.scalar_type() == type;
}

// Names for the error messages. Any type other than the two tested is called u64, so a reader for
// a further width needs its own case.
template <class T>
constexpr std::string_view kTypeName = std::is_same_v<T, std::uint8_t>    ? "u8"
                                       : std::is_same_v<T, std::uint32_t> ? "u32"
                                                                          : "u64";

// Takes the text of any scalar, whatever type it would resolve to: `model: 123` gives the string
// 123. Only a sequence or a mapping is refused.
Status read_value(const YamlNode& node, std::string_view path, std::string& out) {
    if (node.kind != YamlNode::Kind::Scalar) return wrong_type(node, path, "a string");
    out = node.text;
    return {};
}

Status read_value(const YamlNode& node, std::string_view path, bool& out) {
    if (!is_plain(node, ScalarType::Boolean)) return wrong_type(node, path, "a boolean");
    // The scalar is known to be a boolean here, so its first letter is enough to tell true from
    // false.
    out = node.text.front() == 't' || node.text.front() == 'T';
    return {};
}

// from_chars takes no sign for unsigned types and no base prefix, so both are stripped first. The
// magnitude is read as 64 bits and then compared with the range of T: for std::uint8_t, `0xff` is
// read in base 16 as 255 and fits, while 256 is refused instead of wrapping to 0.
template <std::unsigned_integral T>
Status read_value(const YamlNode& node, std::string_view path, T& out) {
    if (!is_plain(node, ScalarType::Integer)) return wrong_type(node, path, kTypeName<T>);
    std::string_view digits = node.text;
    int base = 10;
    bool negative = false;
    if (digits.starts_with("0x") || digits.starts_with("0o")) {
        base = digits[1] == 'x' ? 16 : 8;
        digits.remove_prefix(2);
    } else if (digits.starts_with('-') || digits.starts_with('+')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // A minus sign is allowed on zero only: `-0` gives 0 and `-5` fails. A number past 64 bits
    // fails through error.
    if (error != std::errc{} || (negative && magnitude != 0) || magnitude > std::numeric_limits<T>::max()) {
        return fail(node, path,
                    "invalid value: integer `" + node.text + "`, expected " + std::string(kTypeName<T>));
    }
    out = static_cast<T>(magnitude);
    return {};
}

Status read_value(const YamlNode& node, std::string_view path, float& out) {
    if (!is_plain(node, ScalarType::Integer) && !is_plain(node, ScalarType::Float)) {
        return wrong_type(node, path, "f32");
    }
    std::string_view text = node.text;
    // The sign is taken off here because from_chars accepts no leading plus and the forms below
    // are matched without it. It is applied again in each branch except the one for NaN.
    bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    // Two characters are enough, as the scalar is already known to be a number and a plain
    // fraction such as `.5` matches neither special form.
    if (text.starts_with(".i") || text.starts_with(".I")) {
        out = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    } else if (text.starts_with(".n") || text.starts_with(".N")) {
        out = std::numeric_limits<float>::quiet_NaN();
    } else if (text.starts_with("0x") || text.starts_with("0o")) {
        std::uint64_t value = 0;
        std::from_chars(text.data() + 2, text.data() + text.size(), value, text[1] == 'x' ? 16 : 8);
        out = negative ? -static_cast<float>(value) : static_cast<float>(value);
    } else {
        // Parsed as float directly so that a written 0.1 is the float nearest to 0.1; beyond the float
        // range it becomes an infinity or zero, as a wider parse cast down would.
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
        // On a range error from_chars leaves out untouched, so it still holds the old value.
        // `1e39` is past the float maximum of about 3.4e38 but fits a double, and narrowing that
        // gives infinity.
        if (error == std::errc::result_out_of_range) {
            double wide = 0;
            std::from_chars(text.data(), text.data() + text.size(), wide);
            out = static_cast<float>(wide);
        }
        if (negative) out = -out;
    }
    return {};
}

// A setting with a fixed set of text forms, `names` indexed by the enumerators.
template <class E, std::size_t N>
Status read_choice(const YamlNode& node, std::string_view path, const std::array<std::string_view, N>& names,
                   E& out) {
    // Unlike a string setting, a choice must resolve to text: a number or a boolean is a wrong
    // type, not an unknown variant. Names are compared exactly, including case.
    if (!is_plain(node, ScalarType::Text)) return wrong_type(node, path, "a string");
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == node.text) {
            // The position in names becomes the enumerator, so the enum must count up from 0 in
            // the same order as its name array.
            out = static_cast<E>(i);
            return {};
        }
    }
    // Joins the names with commas and a final `or`: three give `a`, `b` or `c`, and two give `a`
    // or `b`.
    std::string expected;
    for (std::size_t i = 0; i < N; ++i) {
        expected += i == 0 ? "" : i + 1 == N ? " or " : ", ";
        expected += "`" + std::string(names[i]) + "`";
    }
    return fail(node, path, "unknown variant `" + node.text + "`, expected " + expected);
}

Status read_value(const YamlNode& node, std::string_view path, LocalFallback& out) {
    return read_choice(node, path, kLocalFallbackNames, out);
}

Status read_value(const YamlNode& node, std::string_view path, ClassifierChoice& out) {
    return read_choice(node, path, kClassifierChoiceNames, out);
}

Status read_value(const YamlNode& node, std::string_view path, std::vector<std::string>& out) {
    // The list in the file replaces the default one instead of adding to it, and a key with
    // nothing after it gives an empty list.
    out.clear();
    if (node.is_empty()) return {};
    if (node.kind != YamlNode::Kind::Sequence) return wrong_type(node, path, "a sequence");
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        std::string item;
        // The index goes into the path, so a bad second entry is reported as
        // `server.allowed-hosts[1]`.
        if (auto read = read_value(*node.items[i], std::string(path) + "[" + std::to_string(i) + "]", item);
            !read) {
            return read;
        }
        out.push_back(std::move(item));
    }
    return {};
}

// An explicit null clears the value even where the section default has one. Otherwise emplace
// creates an empty string and hands it by reference to the string overload to fill.
Status read_value(const YamlNode& node, std::string_view path, std::optional<std::string>& out) {
    if (is_plain(node, ScalarType::Null)) {
        out.reset();
        return {};
    }
    return read_value(node, path, out.emplace());
}

// Tests only for a scalar, so a number here is reported as an unknown variant and not as a wrong
// type, unlike in read_choice.
Status read_value(const YamlNode& node, std::string_view path, TextCompressionMode& out) {
    if (node.kind != YamlNode::Kind::Scalar) return wrong_type(node, path, "`lines` or `structured`");
    if (node.text == "lines") {
        out = TextCompressionMode::lines;
    } else if (node.text == "structured") {
        out = TextCompressionMode::structured;
    } else {
        return fail(node, path, "unknown variant `" + node.text + "`, expected `lines` or `structured`");
    }
    return {};
}

Status read_value(const YamlNode& node, std::string_view path, double& out) {
    if (!is_plain(node, ScalarType::Integer) && !is_plain(node, ScalarType::Float))
        return wrong_type(node, path, "f64");
    const std::string_view text = node.text;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return fail(node, path, "invalid value: " + describe(node) + ", expected a price");
    }
    return {};
}

// What a key left out of a present section takes: mostly the section default, for three lists nothing.
enum class KeyDefault { SectionDefault, Empty };

template <class S>
using Member =
    std::variant<std::string S::*, bool S::*, std::uint8_t S::*, std::uint32_t S::*, std::uint64_t S::*,
                 float S::*, std::vector<std::string> S::*, std::optional<std::string> S::*,
                 TextCompressionMode S::*, double S::*, LocalFallback S::*, ClassifierChoice S::*>;

// One row of a section table: the exact key in the file, the member it fills and what happens when
// the key is left out.
template <class S>
struct Field {
    std::string_view key;
    Member<S> member;
    KeyDefault key_default = KeyDefault::SectionDefault;
};

// Keys are compared byte for byte and have hyphens, so `upstream_url` in a file is an unknown key:
// it is skipped without an error and the default stays.
constexpr auto kServerFields = std::to_array<Field<ServerConfig>>({
    {"bind", &ServerConfig::bind},
    {"upstream-url", &ServerConfig::upstream_url},
    {"upstream-timeout-secs", &ServerConfig::upstream_timeout_secs},
    {"sanitize-tools", &ServerConfig::sanitize_tools},
    {"max-model-name-bytes", &ServerConfig::max_model_name_bytes},
    {"max-tracked-models", &ServerConfig::max_tracked_models},
    {"max-upstream-body-mb", &ServerConfig::max_upstream_body_mb},
    {"client-write-timeout-secs", &ServerConfig::client_write_timeout_secs},
    {"client-body-timeout-secs", &ServerConfig::client_body_timeout_secs},
    {"max-connections", &ServerConfig::max_connections},
    {"allowed-hosts", &ServerConfig::allowed_hosts},
    {"max-body-mb", &ServerConfig::max_body_mb},
});

// Row order does not matter to the reader. The type of each member picks how its value is read, so
// changing a type in LlmConfig changes what the file accepts without an edit here.
constexpr auto kLlmFields = std::to_array<Field<LlmConfig>>({
    {"endpoint", &LlmConfig::endpoint},
    {"model", &LlmConfig::model},
    {"max-context", &LlmConfig::max_context},
    {"temperature", &LlmConfig::temperature},
    {"top-p", &LlmConfig::top_p},
    {"top-k", &LlmConfig::top_k},
    {"repeat-penalty", &LlmConfig::repeat_penalty},
    {"timeout-secs", &LlmConfig::timeout_secs},
    {"down-recheck-ms", &LlmConfig::down_recheck_ms},
});

// With a routing section that sets only `confidence-threshold`, both intent lists end up empty;
// with no routing section at all, they keep the defaults of RoutingConfig.
constexpr auto kRoutingFields = std::to_array<Field<RoutingConfig>>({
    {"local-only-intents", &RoutingConfig::local_only_intents, KeyDefault::Empty},
    {"remote-only-intents", &RoutingConfig::remote_only_intents, KeyDefault::Empty},
    {"confidence-threshold", &RoutingConfig::confidence_threshold},
    {"uncertain-fallback-to-remote", &RoutingConfig::uncertain_fallback_to_remote},
});

constexpr auto kTextCompressionFields = std::to_array<Field<TextCompressionConfig>>({
    {"mode", &TextCompressionConfig::mode},
    {"max-files-in-listing", &TextCompressionConfig::max_files_in_listing},
    {"keep-last-lines", &TextCompressionConfig::keep_last_lines},
    {"max-lines-per-file", &TextCompressionConfig::max_lines_per_file},
    {"max-diff-hunks", &TextCompressionConfig::max_diff_hunks},
    {"include-file-sizes", &TextCompressionConfig::include_file_sizes},
    {"include-timestamps", &TextCompressionConfig::include_timestamps},
});

constexpr auto kImagePipelineFields = std::to_array<Field<ImagePipelineConfig>>({
    {"enabled", &ImagePipelineConfig::enabled},
    {"max-dimension", &ImagePipelineConfig::max_dimension},
    {"jpeg-quality", &ImagePipelineConfig::jpeg_quality},
    {"strip-metadata", &ImagePipelineConfig::strip_metadata},
    {"ocr-engine", &ImagePipelineConfig::ocr_engine},
    {"ocr-fallback-threshold", &ImagePipelineConfig::ocr_fallback_threshold},
    {"vision-caption-max-tokens", &ImagePipelineConfig::vision_caption_max_tokens},
    {"drop-decorative", &ImagePipelineConfig::drop_decorative},
    {"allowed-extensions", &ImagePipelineConfig::allowed_extensions},
    {"ignored-directories", &ImagePipelineConfig::ignored_directories},
    {"max-pixels", &ImagePipelineConfig::max_pixels},
    {"ocr-budget-ms", &ImagePipelineConfig::ocr_budget_ms},
});

// In a present section, `allowed-commands` left out keeps its default, while
// `require-confirmation-for` left out becomes an empty list.
constexpr auto kToolExecutionFields = std::to_array<Field<ToolExecutionConfig>>({
    {"enabled", &ToolExecutionConfig::enabled},
    {"allowed-commands", &ToolExecutionConfig::allowed_commands},
    {"command-timeout-sec", &ToolExecutionConfig::command_timeout_sec},
    {"max-output-bytes", &ToolExecutionConfig::max_output_bytes},
    {"require-confirmation-for", &ToolExecutionConfig::require_confirmation_for, KeyDefault::Empty},
});

constexpr auto kCacheFields = std::to_array<Field<CacheConfig>>({
    {"enabled", &CacheConfig::enabled},
    {"ttl-minutes", &CacheConfig::ttl_minutes},
    {"similarity-threshold", &CacheConfig::similarity_threshold},
    {"image-hash-cache", &CacheConfig::image_hash_cache},
    {"backend", &CacheConfig::backend},
    {"cache-dir", &CacheConfig::cache_dir},
    {"max-size-mb", &CacheConfig::max_size_mb},
    {"embedding-endpoint", &CacheConfig::embedding_endpoint},
    {"embedding-model", &CacheConfig::embedding_model},
});

constexpr auto kPipelineFields = std::to_array<Field<PipelineConfig>>({
    {"local-fallback", &PipelineConfig::local_fallback},
    {"streams", &PipelineConfig::streams},
    {"classifier", &PipelineConfig::classifier},
});

constexpr auto kLoggingFields = std::to_array<Field<LoggingConfig>>({
    {"level", &LoggingConfig::level},
    {"format", &LoggingConfig::format},
    {"file", &LoggingConfig::file},
    {"include-request-id", &LoggingConfig::include_request_id},
});

// The model name has no row, since it comes from the key above the prices.
constexpr auto kModelPriceFields = std::to_array<Field<ModelPrice>>({
    {"input-per-million", &ModelPrice::input_per_million},
    {"output-per-million", &ModelPrice::output_per_million},
});

// Reads the entries of a record's mapping in document order: known keys through `read(index, value,
// path)`, unknown keys skipped. A value with nothing written is an empty mapping.
template <class Entry, std::size_t N, class Read>
Status read_entries(const YamlNode& node, std::string_view path, std::string_view record,
                    const std::array<Entry, N>& known, Read read) {
    if (node.is_empty()) return {};
    if (node.kind != YamlNode::Kind::Mapping) return wrong_type(node, path, "struct " + std::string(record));
    // One flag per known key, so a repeat is caught even if both values are equal. Repeated
    // unknown keys pass this function.
    std::array<bool, N> seen{};
    for (const auto& [key, value] : node.entries) {
        // Runs before the lookup: a key that is itself a sequence or a mapping is an error,
        // although unknown scalar keys are skipped.
        if (key->kind != YamlNode::Kind::Scalar) return wrong_type(*key, path, "a field identifier");
        std::size_t index = 0;
        while (index < N && known[index].key != key->text) ++index;
        if (index == N) continue;
        if (seen[index]) return fail(*key, path, "duplicate field `" + key->text + "`");
        seen[index] = true;
        if (auto status = read(index, *value, join(path, key->text)); !status) return status;
    }
    return {};
}

// The member and its table are template arguments, so each section gets its own plain function
// whose address fits the read pointer in Section.
template <auto SectionMember, const auto& Fields>
Status read_section(const YamlNode& node, std::string_view path, std::string_view record, Config& config) {
    auto& section = config.*SectionMember;
    // Runs before any entry is read, and also for a section with nothing written, so `routing:`
    // alone already empties both of its lists.
    for (const auto& field : Fields) {
        if (field.key_default == KeyDefault::Empty) {
            std::visit([&](auto member) { section.*member = {}; }, field.member);
        }
    }
    return read_entries(node, path, record, Fields,
                        [&](std::size_t index, const YamlNode& value, const std::string& field_path) {
                            return std::visit(
                                [&](auto member) { return read_value(value, field_path, section.*member); },
                                Fields[index].member);
                        });
}

// pricing: model name (or prefix and '*') to its prices, in document order.
Status read_pricing(const YamlNode& node, std::string_view path, std::string_view record, Config& config) {
    if (node.is_empty()) return {};
    if (node.kind != YamlNode::Kind::Mapping)
        return wrong_type(node, path, "a map of " + std::string(record));
    for (const auto& [key, value] : node.entries) {
        if (key->kind != YamlNode::Kind::Scalar) return wrong_type(*key, path, "a model name");
        if (std::ranges::find(config.pricing, key->text, &ModelPrice::model) != config.pricing.end())
            return fail(*key, path, "duplicate field `" + key->text + "`");
        ModelPrice price{.model = key->text};
        const std::string price_path = join(path, key->text);
        auto status = read_entries(
            *value, price_path, record, kModelPriceFields,
            [&](std::size_t index, const YamlNode& field, const std::string& field_path) {
                return std::visit([&](auto member) { return read_value(field, field_path, price.*member); },
                                  kModelPriceFields[index].member);
            });
        if (!status) return status;
        config.pricing.push_back(std::move(price));
    }
    return {};
}

// A top-level key, the type name shown in error messages and the function that fills that part of
// Config. The member `key` has the same name as in Field because read_entries searches both kinds
// of table.
struct Section {
    std::string_view key;
    std::string_view record;
    Status (*read)(const YamlNode&, std::string_view, std::string_view, Config&);
};

// The size must match the rows: a spare element would have an empty key and a null read pointer.
// pricing has its own reader, as its keys are free model names instead of a fixed set.
constexpr std::array<Section, 10> kSections{{
    {"server", "ServerConfig", &read_section<&Config::server, kServerFields>},
    {"llm", "LlmConfig", &read_section<&Config::llm, kLlmFields>},
    {"routing", "RoutingConfig", &read_section<&Config::routing, kRoutingFields>},
    {"text-compression", "TextCompressionConfig",
     &read_section<&Config::text_compression, kTextCompressionFields>},
    {"image-pipeline", "ImagePipelineConfig", &read_section<&Config::image_pipeline, kImagePipelineFields>},
    {"tool-execution", "ToolExecutionConfig", &read_section<&Config::tool_execution, kToolExecutionFields>},
    {"cache", "CacheConfig", &read_section<&Config::cache, kCacheFields>},
    {"logging", "LoggingConfig", &read_section<&Config::logging, kLoggingFields>},
    {"pipeline", "PipelineConfig", &read_section<&Config::pipeline, kPipelineFields>},
    {"pricing", "ModelPrice", &read_pricing},
}};

std::expected<Config, std::string> read_document(std::string_view yaml, YamlReading reading) {
    auto root = parse_yaml(yaml, reading);
    if (!root) return std::unexpected(std::move(root.error()));
    Config config;
    // The empty path marks the root, so messages start at the section name: `server: [1]` fails
    // with `server: invalid type: sequence, expected struct ServerConfig`, followed by the
    // position.
    auto status = read_entries(**root, "", "Config", kSections,
                               [&](std::size_t index, const YamlNode& value, const std::string& path) {
                                   const Section& section = kSections[index];
                                   return section.read(value, path, section.record, config);
                               });
    if (!status) return std::unexpected(std::move(status.error()));
    return config;
}

}  // namespace

// A text that reads well the first time is parsed once. After a failure the second pass starts
// from a fresh Config, so nothing of the first attempt remains, and the first error message is
// dropped.
std::expected<Config, error::ParseFailure> read_config(std::string_view yaml) {
    if (auto config = read_document(yaml, YamlReading::Record)) return std::move(*config);
    // The generic reading refuses any key given twice; when the plain reading fails, this second reading
    // decides, and its message is the one reported.
    auto config = read_document(yaml, YamlReading::Generic);
    if (!config) return std::unexpected(error::ParseFailure{std::move(config.error())});
    return std::move(*config);
}

}  // namespace quellbox::config
