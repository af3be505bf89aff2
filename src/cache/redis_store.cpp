#include "cache/redis_store.hpp"

#include <cstring>

#include "cache/similarity.hpp"

namespace quellbox::cache {
namespace {

// The answers one shape remembers, the newest kept (as in the store on the workstation).
constexpr std::size_t kShapeAnswers = 32;
// The usage figures are read again at most this often.
constexpr auto kUsageRefresh = std::chrono::seconds(5);

std::string hex(const CacheKey& key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(key.size() * 2, '0');
    for (std::size_t i = 0; i < key.size(); ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        out[2 * i] = kDigits[key[i] >> 4];
        out[2 * i + 1] = kDigits[key[i] & 0xF];
    }
    return out;
}

std::string embedding_key(const CacheKey& key) { return "quellbox:embedding:" + hex(key); }
std::string shape_key(const CacheKey& shape) { return "quellbox:shape:" + hex(shape); }

std::string_view as_bytes(const CacheKey& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// An embedding's value: the time its answer was stored, then the floats.
std::string embedding_value(std::span<const float> embedding, std::int64_t stored_at) {
    // Three floats make 8 + 12 = 20 bytes. nearest() reads this layout back, so the two must
    // change together.
    std::string value(sizeof stored_at + embedding.size_bytes(), '\0');
    std::memcpy(value.data(), &stored_at, sizeof stored_at);
    std::memcpy(value.data() + sizeof stored_at, embedding.data(), embedding.size_bytes());
    return value;
}

// The number after `field:` in the text of INFO.
std::uint64_t info_field(std::string_view info, std::string_view field) {
    // The newline and the colon pin the whole name, so `used_memory` matches neither
    // `used_memory_rss` nor a longer name that ends in it.
    const std::string needle = "\n" + std::string(field) + ":";
    const std::size_t at = info.find(needle);
    if (at == std::string_view::npos) return 0;
    // strtoull stops at the line's end but takes no length, so the view must lie in terminated
    // text, as the reply's std::string does.
    return std::strtoull(info.data() + at + needle.size(), nullptr, 10);
}

bool transaction_applied(const std::vector<RedisReply>& replies) {
    // EXEC comes last and answers with an array when the transaction ran; a command refused while
    // queuing makes it an error instead.
    return !replies.empty() && replies.back().kind == RedisReply::Kind::Array;
}

}  // namespace

// link_ is built from settings_, not from the parameter, which has been moved from by then. This
// needs settings_ to be declared first.
RedisStore::RedisStore(RedisStoreSettings settings) : settings_(std::move(settings)), link_(settings_.link) {}

std::string RedisStore::entry_key(const CacheKey& key) { return "quellbox:entry:" + hex(key); }

std::optional<StoredRecord> RedisStore::read(const CacheKey& key, std::int64_t now) const {
    const std::string name = entry_key(key);
    const RedisCommand get{"GET", name};
    auto replies = link_.run({&get, 1});
    // An unreachable server, a missing key and an error reply all count as a miss.
    if (!replies || replies->front().kind != RedisReply::Kind::String) return std::nullopt;
    auto record = decode_record(replies->front().text);
    // Redis expires the key; this covers a process whose ttl is shorter than that of the one that stored.
    if (!record || now - record->stored_at >= settings_.ttl.count()) return std::nullopt;
    return record;
}

Found RedisStore::get(const CacheKey& key, std::int64_t now) const {
    Found found{.stored_under = key};
    std::optional<StoredRecord> record = read(key, now);
    if (record && record->alias_of) {
        // One step only: an alias that leads to another alias yields no answer. `stored_under`
        // names the target even when its answer is gone.
        found.stored_under = *record->alias_of;
        record = read(found.stored_under, now);
    }
    if (record && record->answer) found.answer = std::move(record->answer);
    return found;
}

PutResult RedisStore::put(const CacheKey& key, const CachedAnswer& answer, std::span<const CacheKey> aliases,
                          std::int64_t now, const SemanticEntry* semantic) {
    const std::string record = encode_answer(answer, now);
    const std::size_t embedding_bytes = semantic ? semantic->embedding.size() * sizeof(float) : 0;
    // The embedding has its own Redis key and is not in `record`, so it is added here. With the
    // default 512 MiB the limit is 53687091 bytes.
    if (key.size() + record.size() + embedding_bytes > settings_.max_bytes / 10) return PutResult::TooLarge;

    const std::string alias = encode_alias(key, now);
    const std::string expiry = std::to_string(std::chrono::milliseconds(settings_.ttl).count());
    std::vector<std::string> names{entry_key(key)};
    // The list must be complete before any command takes a view of it, since growing the vector
    // moves the strings.
    for (const CacheKey& other : aliases) names.push_back(entry_key(other));
    std::vector<RedisCommand> commands{{"MULTI"}, {"SET", names[0], record, "PX", expiry}};
    for (std::size_t i = 0; i < aliases.size(); ++i) {
        // An alias equal to the key would overwrite the answer just set with a record pointing at
        // itself.
        if (aliases[i] != key) commands.push_back({"SET", names[i + 1], alias, "PX", expiry});
    }
    std::string embedding_name, embedding_vector, shape_name, score;
    // This is "-33", the 33rd member from the end. With 33 members, ranks 0 to -33 cover just the
    // oldest; with 32 or fewer the range is empty and nothing goes.
    const std::string newest_dropped = "-" + std::to_string(kShapeAnswers + 1);
    if (semantic) {
        embedding_name = embedding_key(key);
        embedding_vector = embedding_value(semantic->embedding, now);
        shape_name = shape_key(semantic->shape);
        score = std::to_string(now);
        commands.push_back({"SET", embedding_name, embedding_vector, "PX", expiry});
        // The score is the time of storing, so rank 0 is the oldest. Storing a key again moves it
        // up rather than adding it twice.
        commands.push_back({"ZADD", shape_name, score, as_bytes(key)});
        commands.push_back({"ZREMRANGEBYRANK", shape_name, "0", newest_dropped});
        // Each store renews the whole set, so it can still list answers whose own keys have
        // expired; nearest() skips those.
        commands.push_back({"PEXPIRE", shape_name, expiry});
    }
    commands.push_back({"EXEC"});
    auto replies = link_.run(commands);
    // The link may send the batch twice after a dropped connection, which does no harm here: each
    // command sets or trims to the same state.
    if (!replies || !transaction_applied(*replies)) return PutResult::Failed;
    refresh_usage();
    return PutResult::Stored;
}

std::optional<CacheKey> RedisStore::nearest(const CacheKey& shape, std::span<const float> embedding,
                                            double threshold, std::int64_t now) const {
    const std::string shape_name = shape_key(shape);
    const RedisCommand members{"ZRANGE", shape_name, "0", "-1"};
    auto listed = link_.run({&members, 1});
    if (!listed || listed->front().kind != RedisReply::Kind::Array || listed->front().elements.empty()) {
        return std::nullopt;
    }
    std::vector<CacheKey> candidates;
    std::vector<std::string> names;
    for (const RedisReply& member : listed->front().elements) {
        CacheKey candidate;
        if (member.text.size() != candidate.size()) continue;
        std::memcpy(candidate.data(), member.text.data(), candidate.size());
        candidates.push_back(candidate);
        names.push_back(embedding_key(candidate));
    }
    if (candidates.empty()) return std::nullopt;
    RedisCommand get_all{"MGET"};
    get_all.insert(get_all.end(), names.begin(), names.end());
    auto vectors = link_.run({&get_all, 1});
    if (!vectors || vectors->front().kind != RedisReply::Kind::Array) return std::nullopt;

    const std::vector<RedisReply>& found = vectors->front().elements;
    std::optional<CacheKey> best;
    double best_similarity = threshold;
    std::vector<float> stored;
    for (std::size_t i = 0; i < found.size() && i < candidates.size(); ++i) {
        const std::string& value = found[i].text;
        std::int64_t stored_at = 0;
        if (found[i].kind != RedisReply::Kind::String || value.size() < sizeof stored_at ||
            (value.size() - sizeof stored_at) % sizeof(float) != 0) {
            continue;
        }
        std::memcpy(&stored_at, value.data(), sizeof stored_at);
        if (now - stored_at >= settings_.ttl.count()) continue;
        stored.resize((value.size() - sizeof stored_at) / sizeof(float));
        std::memcpy(stored.data(), value.data() + sizeof stored_at, value.size() - sizeof stored_at);
        const double similarity = cosine_similarity(stored, embedding);
        if (similarity >= best_similarity) {
            best_similarity = similarity;
            best = candidates[i];
        }
    }
    return best;
}

void RedisStore::remove(const CacheKey& key) {
    const std::string name = entry_key(key);
    // Only the entry goes. The embedding and the place in the shape stay until they expire or are
    // trimmed, so nearest() may still name this key.
    const RedisCommand del{"DEL", name};
    (void)link_.run({&del, 1});
}

StoreUsage RedisStore::usage() const {
    return {.entries = entries_.load(std::memory_order_relaxed),
            .bytes = bytes_.load(std::memory_order_relaxed)};
}

void RedisStore::refresh_usage() {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t last = usage_read_at_.load(std::memory_order_relaxed);
    const auto interval =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kUsageRefresh).count();
    if (last != 0 && now - last < interval) return;
    if (!usage_read_at_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    const std::vector<RedisCommand> commands{{"DBSIZE"}, {"INFO", "memory"}};
    auto replies = link_.run(commands);
    if (!replies) return;
    entries_.store(static_cast<std::uint64_t>(std::max(0LL, (*replies)[0].integer)),
                   std::memory_order_relaxed);
    bytes_.store(info_field((*replies)[1].text, "used_memory"), std::memory_order_relaxed);
}

}  // namespace quellbox::cache
