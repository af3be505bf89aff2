#pragma once
// CachedAnswer: one stored answer of a model server, as the cache keeps it: a whole JSON body, or the
// bytes of a complete event stream up to and including its [DONE] event. Only complete 2xx answers are
// stored. The token usage the answer reported is kept for the count of tokens that hits saved.
//
// The record form is private to the stores: a small fixed header (format, kind, status, time stored,
// usage), the embedding of the request's latest user text when it has one, then the body bytes. A
// record that does not read back is treated as absent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_key.hpp"

namespace quellbox::cache {

enum class AnswerKind : std::uint8_t { Json = 1, Stream = 2 };

struct CachedAnswer {
    AnswerKind kind = AnswerKind::Json;
    unsigned status = 200;
    std::string body;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;

    bool operator==(const CachedAnswer&) const = default;
};

// A stored record: an answer (with the embedding of its request's latest user text, when known); an
// alias naming the key of the answer it stands for (a request as the client sent it, pointing at the
// answer to that request as the pipeline forwarded it); or the keys of the answers to conversations of
// one shape (alike in everything but the latest user text), for the look-up by meaning.
struct StoredRecord {
    std::int64_t stored_at = 0;  // seconds since the Unix epoch
    std::optional<CachedAnswer> answer;
    std::vector<float> embedding;
    std::optional<CacheKey> alias_of;
    std::optional<std::vector<CacheKey>> shape_of;
};

std::string encode_answer(const CachedAnswer& answer, std::int64_t stored_at,
                          std::span<const float> embedding = {});
std::string encode_alias(const CacheKey& target, std::int64_t stored_at);
std::string encode_shape(std::span<const CacheKey> answers, std::int64_t stored_at);
std::optional<StoredRecord> decode_record(std::string_view bytes);

}  // namespace quellbox::cache
