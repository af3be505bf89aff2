#include "cache/cached_answer.hpp"

#include <cstring>

namespace quellbox::cache {
namespace {

constexpr std::uint8_t kFormat = 1;
// These share the kind byte with AnswerKind, whose values are 1 and 2, so a new kind must collide
// with neither set.
constexpr std::uint8_t kAliasKind = 0xA1;
constexpr std::uint8_t kShapeKind = 0xA2;

// format, kind, status, stored_at, prompt_tokens, completion_tokens; then the embedding and the body,
// the alias target, or the keys of a shape.
struct Header {
    std::uint8_t format;
    std::uint8_t kind;
    std::uint16_t status;
    std::uint32_t embedding_size;
    std::int64_t stored_at;
    std::uint64_t prompt_tokens;
    std::uint64_t completion_tokens;
};
// The struct is copied byte for byte, in the machine's own byte order. At 1+1+2+4+8+8+8 = 32 bytes
// the fields leave no padding; a changed layout needs a new kFormat, or old records would be
// misread.
static_assert(sizeof(Header) == 32);

std::string encode(const Header& header, std::string_view tail) {
    std::string bytes(sizeof header + tail.size(), '\0');
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, tail.data(), tail.size());
    return bytes;
}

}  // namespace

std::string encode_answer(const CachedAnswer& answer, std::int64_t stored_at,
                          std::span<const float> embedding) {
    const Header header{kFormat,
                        static_cast<std::uint8_t>(answer.kind),
                        static_cast<std::uint16_t>(answer.status),
                        static_cast<std::uint32_t>(embedding.size()),
                        stored_at,
                        answer.prompt_tokens,
                        answer.completion_tokens};
    std::string tail(embedding.size_bytes(), '\0');
    std::memcpy(tail.data(), embedding.data(), embedding.size_bytes());
    tail += answer.body;
    return encode(header, tail);
}

std::string encode_shape(std::span<const CacheKey> answers, std::int64_t stored_at) {
    const Header header{kFormat, kShapeKind, 0, 0, stored_at, 0, 0};
    return encode(header,
                  std::string_view(reinterpret_cast<const char*>(answers.data()), answers.size_bytes()));
}

std::string encode_alias(const CacheKey& target, std::int64_t stored_at) {
    const Header header{kFormat, kAliasKind, 0, 0, stored_at, 0, 0};
    return encode(header, std::string_view(reinterpret_cast<const char*>(target.data()), target.size()));
}

std::optional<StoredRecord> decode_record(std::string_view bytes) {
    Header header;
    if (bytes.size() < sizeof header) return std::nullopt;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.format != kFormat) return std::nullopt;
    std::string_view tail = bytes.substr(sizeof header);
    StoredRecord record{.stored_at = header.stored_at};
    if (header.kind == kShapeKind) {
        // A list of no keys passes and gives an empty but present shape_of.
        if (tail.size() % sizeof(CacheKey) != 0) return std::nullopt;
        std::vector<CacheKey> answers(tail.size() / sizeof(CacheKey));
        std::memcpy(answers.data(), tail.data(), tail.size());
        record.shape_of = std::move(answers);
        return record;
    }
    if (header.kind == kAliasKind) {
        CacheKey target;
        if (tail.size() != target.size()) return std::nullopt;
        std::memcpy(target.data(), tail.data(), target.size());
        record.alias_of = target;
        return record;
    }
    const auto kind = static_cast<AnswerKind>(header.kind);
    if (kind != AnswerKind::Json && kind != AnswerKind::Stream) return std::nullopt;
    // Widened before multiplying, so that a large count does not wrap in 32 bits and slip past the
    // length check below.
    const std::size_t embedding_bytes = std::size_t{header.embedding_size} * sizeof(float);
    if (tail.size() < embedding_bytes) return std::nullopt;
    record.embedding.resize(header.embedding_size);
    std::memcpy(record.embedding.data(), tail.data(), embedding_bytes);
    // What follows the floats is the body, which may be empty: in the 54-byte example, 22 tail
    // bytes less 12 leave 10.
    tail.remove_prefix(embedding_bytes);
    record.answer = CachedAnswer{.kind = kind,
                                 .status = header.status,
                                 .body = std::string(tail),
                                 .prompt_tokens = header.prompt_tokens,
                                 .completion_tokens = header.completion_tokens};
    return record;
}

}  // namespace quellbox::cache
