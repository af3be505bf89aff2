#include "server/metrics_text.hpp"

#include <fmt/format.h>

#include <iterator>
#include <vector>

#include "cache/response_cache.hpp"
#include "server/pricing.hpp"

namespace quellbox::server {
namespace {

// One row per unlabelled counter. The loop in metrics_text turns a row into a head and one sample,
// so a new plain counter needs a row here and no other code.
struct CounterFamily {
    // Name and help are written out as they stand, without escaping, so neither may hold a line
    // feed and the help may not hold a backslash.
    std::string_view name;
    std::string_view help;
    // A pointer to member reaches only 64-bit counters that sit directly in Stats, not ones nested
    // in a member of it.
    std::uint64_t Stats::*field;
};

// Every plain counter of /stats; its section and member name make the metric's name.
constexpr CounterFamily kStatsCounters[] = {
    {"quellbox_local_requests_total",
     "Requests answered locally by the pipeline; they never left the machine.", &Stats::local_requests},
    {"quellbox_local_input_tokens_estimated_total",
     "Estimated prompt tokens of the requests answered locally: tokens kept off the upstream.",
     &Stats::local_input_tokens_estimated},
    {"quellbox_remote_requests_total", "Non-streaming requests answered by the upstream after the pipeline.",
     &Stats::remote_requests},
    {"quellbox_remote_input_tokens_total", "Prompt tokens the upstream reported for non-streaming answers.",
     &Stats::remote_input_tokens},
    {"quellbox_remote_output_tokens_total",
     "Completion tokens the upstream reported for non-streaming answers.", &Stats::remote_output_tokens},
    {"quellbox_remote_stream_requests_total", "Streamed requests sent to the upstream.",
     &Stats::remote_stream_requests},
    {"quellbox_remote_stream_input_tokens_total", "Prompt tokens the upstream reported in streams.",
     &Stats::remote_stream_input_tokens},
    {"quellbox_remote_stream_output_tokens_total", "Completion tokens the upstream reported in streams.",
     &Stats::remote_stream_output_tokens},
    {"quellbox_remote_bypass_requests_total",
     "Requests sent straight to the upstream with the bypass header.", &Stats::bypass_requests},
    {"quellbox_remote_stream_mid_errors_total", "Streams that failed after they began.",
     &Stats::remote_stream_mid_errors},
    {"quellbox_llm_requests_total", "Non-streaming requests passed to the local model server.",
     &Stats::llm_requests},
    {"quellbox_llm_input_tokens_total",
     "Prompt tokens the local model server reported for non-streaming answers.", &Stats::llm_input_tokens},
    {"quellbox_llm_output_tokens_total",
     "Completion tokens the local model server reported for non-streaming answers.",
     &Stats::llm_output_tokens},
    {"quellbox_llm_stream_requests_total", "Streamed requests sent to the local model server.",
     &Stats::llm_stream_requests},
    {"quellbox_llm_stream_input_tokens_total", "Prompt tokens the local model server reported in streams.",
     &Stats::llm_stream_input_tokens},
    {"quellbox_llm_stream_output_tokens_total",
     "Completion tokens the local model server reported in streams.", &Stats::llm_stream_output_tokens},
};

// The per-model counterpart: each row yields one head and then one sample for every model in
// Stats::per_model.
struct ModelFamily {
    std::string_view name;
    std::string_view help;
    std::uint64_t ModelStats::*field;
};

// A separate table because these fields are read from each model's ModelStats, not from Stats.
// With no model recorded yet, the heads are still written, with no samples below them.
constexpr ModelFamily kModelCounters[] = {
    {"quellbox_model_requests_total", "Non-streaming requests per model.", &ModelStats::requests},
    {"quellbox_model_input_tokens_total", "Prompt tokens per model.", &ModelStats::input_tokens},
    {"quellbox_model_output_tokens_total", "Completion tokens per model.", &ModelStats::output_tokens},
    {"quellbox_model_stream_requests_total", "Streamed requests per model.", &ModelStats::stream_requests},
};

using Out = std::back_insert_iterator<std::string>;

// Has to run exactly once per family, before its first sample: a repeated HELP or TYPE line for
// one name is invalid. A family with labels therefore calls it outside its loop.
void family_head(Out out, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(out, "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// For families with a single unlabelled sample. The value type is a template parameter because
// callers pass unsigned counts, signed gauges and a floating-point cost.
template <class T>
void single(Out out, std::string_view name, std::string_view type, std::string_view help, T value) {
    family_head(out, name, type, help);
    fmt::format_to(out, "{} {}\n", name, value);
}

// Prometheus expects durations in seconds, while the histograms keep whole microseconds: 2'500
// becomes 0.0025.
double seconds(std::uint64_t micros) { return static_cast<double>(micros) / 1e6; }

// Tokens are estimated as a quarter of the bytes, as for the local answers.
std::uint64_t estimated_tokens(std::uint64_t bytes) { return bytes / 4; }

// The kinds of text each mode cuts: the whole message, or the blocks of one.
struct ShortenedSeries {
    std::string_view mode;
    // Cast to an index for the first dimension of shortening_removed_bytes, so its value has to
    // stay below kCompressionModeCount. The label text in `mode` is a separate literal and must be
    // kept in step with it by hand.
    config::TextCompressionMode index;
    types::ShortenedKind kind;
};
// The list decides which mode and kind pairs are exported. Bytes recorded under a pair without a
// row here would not show up in either shortening family.
constexpr ShortenedSeries kShortenedSeries[] = {
    {"lines", config::TextCompressionMode::lines, types::ShortenedKind::message},
    {"structured", config::TextCompressionMode::structured, types::ShortenedKind::code},
    {"structured", config::TextCompressionMode::structured, types::ShortenedKind::diff},
    {"structured", config::TextCompressionMode::structured, types::ShortenedKind::listing},
    {"structured", config::TextCompressionMode::structured, types::ShortenedKind::log},
};

void shortening_samples(Out out, const MetricsSnapshot& metrics) {
    const auto family = [&](std::string_view name, std::string_view help, auto value_of) {
        family_head(out, name, "counter", help);
        for (const ShortenedSeries& series : kShortenedSeries) {
            const auto kind = static_cast<std::size_t>(series.kind);
            const std::uint64_t bytes =
                metrics.shortening_removed_bytes[static_cast<std::size_t>(series.index)][kind];
            fmt::format_to(out, "{}{{mode=\"{}\",kind=\"{}\"}} {}\n", name, series.mode,
                           types::kShortenedKindNames[kind], value_of(bytes));
        }
    };
    family("quellbox_shortening_removed_bytes_total",
           "Bytes shortening removed from requests the upstream then answered with success, by mode and kind "
           "of text.",
           [](std::uint64_t bytes) { return bytes; });
    family("quellbox_shortening_removed_tokens_estimated_total",
           "Estimated tokens of those bytes (a quarter of them).", estimated_tokens);
}

// Tokens kept off the upstream by each source, and with prices configured, money: what the upstream
// calls cost and what each source saved.
void saving_samples(Out out, const AppState& state, const Stats& stats, const MetricsSnapshot& metrics) {
    constexpr std::string_view kSavedTokens = "quellbox_saved_tokens_estimated_total";
    family_head(out, kSavedTokens, "counter",
                "Estimated tokens kept off the upstream, by what kept them off.");
    for (std::size_t source = 0; source < kSavingSourceCount; ++source) {
        fmt::format_to(out, "{}{{source=\"{}\"}} {}\n", kSavedTokens,
                       saving_source_name(static_cast<SavingSource>(source)), metrics.saved_tokens[source]);
    }
    if (state.config.pricing.empty()) return;
    single(out, "quellbox_upstream_cost_total", "counter",
           "What the upstream calls cost, at the configured prices.", upstream_cost(stats, state.config));
    constexpr std::string_view kSavedCost = "quellbox_saved_cost_total";
    family_head(out, kSavedCost, "counter",
                "What the tokens kept off the upstream would have cost, at the configured prices.");
    for (std::size_t source = 0; source < kSavingSourceCount; ++source) {
        fmt::format_to(out, "{}{{source=\"{}\"}} {}\n", kSavedCost,
                       saving_source_name(static_cast<SavingSource>(source)), metrics.saved_cost[source]);
    }
}

// The samples of one histogram; `labels` is empty or ends with a comma ("road=\"stream\",").
void histogram_samples(Out out, std::string_view name, std::string_view labels, const HistogramSnapshot& h) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kLatencyBoundsMicros.size(); ++i) {
        cumulative += h.counts[i];
        fmt::format_to(out, "{}_bucket{{{}le=\"{}\"}} {}\n", name, labels, seconds(kLatencyBoundsMicros[i]),
                       cumulative);
    }
    cumulative += h.counts.back();
    fmt::format_to(out, "{}_bucket{{{}le=\"+Inf\"}} {}\n", name, labels, cumulative);
    const std::string_view bare = labels.empty() ? labels : labels.substr(0, labels.size() - 1);
    if (bare.empty()) {
        fmt::format_to(out, "{}_sum {}\n{}_count {}\n", name, seconds(h.sum_micros), name, cumulative);
    } else {
        fmt::format_to(out, "{}_sum{{{}}} {}\n{}_count{{{}}} {}\n", name, bare, seconds(h.sum_micros), name,
                       bare, cumulative);
    }
}

}  // namespace

std::string escape_label_value(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\n':
                escaped += "\\n";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string metrics_text(const AppState& state) {
    // The counter's lock is released before the stats lock is taken: never both at once. The stats are
    // copied under their lock and formatted after it, so writers wait only for the copy.
    const std::uint64_t processed = state.requests_processed->read([](std::uint64_t value) { return value; });
    const Stats stats = state.stats->read([](const Stats& s) { return s; });
    const MetricsSnapshot metrics = state.metrics->snapshot();
    const std::size_t pooled = state.outbound_client ? state.outbound_client->idle_connections() : 0;

    std::string text;
    text.reserve(4096 + stats.per_model.size() * 400);
    Out out(text);

    single(out, "quellbox_requests_processed_total", "counter", "Chat-completion requests received.",
           processed);
    for (const CounterFamily& family : kStatsCounters) {
        single(out, family.name, "counter", family.help, stats.*family.field);
    }

    std::vector<std::string> labels;
    labels.reserve(stats.per_model.size());
    for (const auto& [name, model] : stats.per_model) labels.push_back(escape_label_value(name));
    for (const ModelFamily& family : kModelCounters) {
        family_head(out, family.name, "counter", family.help);
        std::size_t i = 0;
        for (const auto& [name, model] : stats.per_model) {
            fmt::format_to(out, "{}{{model=\"{}\"}} {}\n", family.name, labels[i++], model.*family.field);
        }
    }

    single(out, "quellbox_compression_bytes_removed_total", "counter",
           "Bytes of message text that compression removed before requests left the machine.",
           metrics.compression_bytes_removed);
    shortening_samples(out, metrics);
    saving_samples(out, state, stats, metrics);
    single(out, "quellbox_image_bytes_before_total", "counter",
           "Bytes of the image parts of forwarded requests as the client sent them.",
           metrics.image_bytes_before);
    single(out, "quellbox_image_bytes_after_total", "counter",
           "Bytes of the same image parts as they left the machine (scaled, re-encoded, read or dropped).",
           metrics.image_bytes_after);
    single(
        out, "quellbox_image_tokens_saved_total", "counter",
        "Image tokens the upstream did not bill, estimated by its tile rule (85 + 170 per 512-pixel tile).",
        metrics.image_tokens_saved);

    constexpr std::string_view kLocalAnswers = "quellbox_local_answers_total";
    family_head(out, kLocalAnswers, "counter",
                "Requests the pipeline answered locally, by who wrote the answer: the local model or the "
                "fixed completion.");
    for (std::size_t i = 0; i < kLocalAnswerSourceCount; ++i) {
        fmt::format_to(out, "{}{{source=\"{}\"}} {}\n", kLocalAnswers,
                       source_name(static_cast<LocalAnswerSource>(i)), metrics.local_answers[i]);
    }
    constexpr std::string_view kFallbacks = "quellbox_local_fallbacks_total";
    family_head(out, kFallbacks, "counter",
                "Requests routed local_only that the local model could not answer, by the local-fallback "
                "mode applied.");
    for (std::size_t i = 0; i < kLocalFallbackCount; ++i) {
        fmt::format_to(out, "{}{{mode=\"{}\"}} {}\n", kFallbacks, config::kLocalFallbackNames[i],
                       metrics.local_fallbacks[i]);
    }
    single(out, "quellbox_cache_hits_total", "counter",
           "Cacheable requests answered from the response cache.", metrics.cache_hits);
    single(out, "quellbox_cache_misses_total", "counter", "Cacheable requests that went to the model server.",
           metrics.cache_misses);
    single(out, "quellbox_cache_tokens_saved_total", "counter",
           "Prompt and completion tokens of the stored answers that cache hits served.",
           metrics.cache_tokens_saved);
    single(out, "quellbox_cache_stored_total", "counter",
           "Answers this process stored in the response cache.", state.cache ? state.cache->stored() : 0);
    const cache::StoreUsage stored = state.cache ? state.cache->usage() : cache::StoreUsage{};
    single(out, "quellbox_cache_entries", "gauge", "Entries in the response cache's store now.",
           stored.entries);
    single(out, "quellbox_cache_bytes", "gauge",
           "Bytes of keys and answers in the response cache's store now.", stored.bytes);

    constexpr std::string_view kRoadLatency = "quellbox_request_duration_seconds";
    family_head(out, kRoadLatency, "histogram",
                "Time from a chat request's arrival to the last byte of its answer, per road.");
    for (std::size_t road = 0; road < kTimedRoadCount; ++road) {
        const std::string label = fmt::format("road=\"{}\",", road_name(static_cast<TimedRoad>(road)));
        histogram_samples(out, kRoadLatency, label, metrics.road_latency[road]);
    }
    constexpr std::string_view kFirstByte = "quellbox_upstream_first_byte_seconds";
    family_head(out, kFirstByte, "histogram",
                "Time from sending a request to the upstream until the head of its answer arrived.");
    histogram_samples(out, kFirstByte, "", metrics.upstream_first_byte);

    single(out, "quellbox_open_streams", "gauge", "Streamed answers being relayed now.",
           metrics.open_streams);
    single(out, "quellbox_open_connections", "gauge", "Client connections open now.",
           metrics.open_connections);
    single(out, "quellbox_refused_connections_total", "counter",
           "Client connections closed as they came because the most allowed were open.",
           metrics.refused_connections);
    single(out, "quellbox_upstream_pooled_connections", "gauge",
           "Connections to the model servers kept open for reuse now.", pooled);
    return text;
}

}  // namespace quellbox::server
