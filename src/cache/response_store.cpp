#include "cache/response_store.hpp"

#include <lmdb.h>

#include <array>
#include <bit>
#include <cstring>
#include <system_error>
#include <vector>

#include "cache/similarity.hpp"

namespace quellbox::cache {
namespace {

constexpr std::string_view kUsageKey = "usage";
// The answers one shape remembers, the newest kept.
constexpr std::size_t kShapeAnswers = 32;
// Room for the records, LMDB's page rounding and the pages its copy-on-write keeps while readers
// still see them. The map is only address space; the file grows with what is stored.
constexpr std::uint64_t kMapSlack = 64ull << 20;

// Stored as raw bytes, so this layout is the format on disk. A change of its size makes totals()
// pass over an existing row and begin at zero, the use clock included. The bytes count keys and
// records of the entries table, not the rows of the use order.
struct Totals {
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    std::uint64_t tick = 0;  // the use clock: each store or use takes the next tick
};

MDB_val as_val(std::string_view bytes) { return MDB_val{bytes.size(), const_cast<char*>(bytes.data())}; }
MDB_val as_val(const CacheKey& key) { return MDB_val{key.size(), const_cast<std::uint8_t*>(key.data())}; }
std::string_view as_view(const MDB_val& value) {
    return {static_cast<const char*>(value.mv_data), value.mv_size};
}

// The use order's key: the tick, big-endian so that LMDB's byte order is the use order, then the key.
using OrderKey = std::array<std::uint8_t, 8 + 32>;
// LMDB compares keys byte by byte from the front. Left in little-endian order, tick 256 (00 01
// ...) would sort before tick 1 (01 00 ...); swapped, 1 comes first. The cache key behind the tick
// tells eviction which entry the row belongs to.
OrderKey order_key(std::uint64_t tick, const CacheKey& key) {
    OrderKey out{};
    const std::uint64_t big = std::byteswap(tick);
    std::memcpy(out.data(), &big, 8);
    std::memcpy(out.data() + 8, key.data(), key.size());
    return out;
}
MDB_val as_val(const OrderKey& key) { return MDB_val{key.size(), const_cast<std::uint8_t*>(key.data())}; }

bool is_damage(int code) {
    return code == MDB_INVALID || code == MDB_CORRUPTED || code == MDB_VERSION_MISMATCH ||
           code == MDB_PANIC || code == MDB_PAGE_NOTFOUND;
}

std::string lmdb_text(int code) { return mdb_strerror(code); }

}  // namespace

struct ResponseStore::Environment {
    MDB_env* env = nullptr;
    MDB_dbi entries = 0;  // key -> record
    MDB_dbi access = 0;   // key -> tick of its last use
    MDB_dbi order = 0;    // (tick, key) -> nothing: the use order, oldest first
    MDB_dbi meta = 0;     // "usage" -> Totals
    StoreSettings settings;

    ~Environment() {
        // LMDB wants the handle closed even after a failed mdb_env_open; it is null only when
        // creating it failed.
        if (env) mdb_env_close(env);
    }

    // Opens the environment and its databases; the LMDB code on failure.
    int open() {
        if (int rc = mdb_env_create(&env)) return rc;
        // The limits have to be set before the environment is opened, and a fifth named database
        // would need a higher count here.
        mdb_env_set_maxdbs(env, 4);
        mdb_env_set_maxreaders(env, 1024);
        // With the default limit of 512 MiB the map is 2 * 512 + 64 = 1088 MiB.
        mdb_env_set_mapsize(env, settings.max_bytes * 2 + kMapSlack);
        // NOTLS: read transactions are not tied to threads, so loops and the writer share the slots.
        // NOSYNC: a cache need not survive a power cut, and a store damaged by one is moved aside at
        // the next start; commits without a disk flush keep the writer ahead of a stream of misses.
        if (int rc = mdb_env_open(env, settings.dir.c_str(), MDB_NOTLS | MDB_NOSYNC, 0600)) return rc;
        MDB_txn* txn = nullptr;
        // Creating databases takes a write transaction, and the handles become usable by other
        // transactions only once it has committed.
        if (int rc = mdb_txn_begin(env, nullptr, 0, &txn)) return rc;
        int rc = mdb_dbi_open(txn, "entries", MDB_CREATE, &entries);
        if (!rc) rc = mdb_dbi_open(txn, "access", MDB_CREATE, &access);
        if (!rc) rc = mdb_dbi_open(txn, "order", MDB_CREATE, &order);
        if (!rc) rc = mdb_dbi_open(txn, "meta", MDB_CREATE, &meta);
        if (rc) {
            mdb_txn_abort(txn);
            return rc;
        }
        return mdb_txn_commit(txn);
    }

    Totals totals(MDB_txn* txn) const {
        Totals totals;
        MDB_val key = as_val(kUsageKey), value;
        // A fresh store has no such row, and the totals then stay at zero. The value is copied out
        // because LMDB's pointer is good only within the transaction and need not be aligned.
        if (mdb_get(txn, meta, &key, &value) == 0 && value.mv_size == sizeof totals) {
            std::memcpy(&totals, value.mv_data, sizeof totals);
        }
        return totals;
    }

    int save(MDB_txn* txn, const Totals& totals) const {
        MDB_val key = as_val(kUsageKey);
        MDB_val value{sizeof totals, const_cast<Totals*>(&totals)};
        return mdb_put(txn, meta, &key, &value, 0);
    }

    // Takes the entry out of the use order; true when it had a place there.
    bool forget_use(MDB_txn* txn, const CacheKey& cache_key) const {
        // The order row can only be found by its tick, which the access table supplies. The access
        // row itself stays: mark_used() overwrites it and erase() deletes it.
        MDB_val key = as_val(cache_key), value;
        if (mdb_get(txn, access, &key, &value) != 0 || value.mv_size != sizeof(std::uint64_t)) return false;
        std::uint64_t tick;
        std::memcpy(&tick, value.mv_data, sizeof tick);
        OrderKey old = order_key(tick, cache_key);
        MDB_val old_val = as_val(old);
        mdb_del(txn, order, &old_val, nullptr);
        return true;
    }

    // Moves the entry to the young end of the use order.
    int mark_used(MDB_txn* txn, const CacheKey& cache_key, Totals& totals) const {
        MDB_val key = as_val(cache_key);
        // The old row has to go first: its key holds the old tick, so the new row would not
        // replace it, and eviction would still meet the entry at its old place.
        forget_use(txn, cache_key);
        const std::uint64_t tick = ++totals.tick;
        MDB_val tick_val{sizeof tick, const_cast<std::uint64_t*>(&tick)};
        if (int rc = mdb_put(txn, access, &key, &tick_val, 0)) return rc;
        OrderKey fresh = order_key(tick, cache_key);
        // The order row carries everything in its key, so its value is empty.
        MDB_val fresh_val = as_val(fresh), empty{0, nullptr};
        return mdb_put(txn, order, &fresh_val, &empty, 0);
    }

    // Removes a record of any kind together with its place in the use order; a key that is not
    // stored leaves the counts as they are. Aliases and shapes that name the key are not looked
    // for.
    void erase(MDB_txn* txn, const CacheKey& cache_key, Totals& totals) const {
        MDB_val key = as_val(cache_key), value;
        if (mdb_get(txn, entries, &key, &value) == 0) {
            // The subtraction stops at zero, since an unsigned count that had drifted too low
            // would wrap round to a huge one and make make_room() evict everything. The size is
            // read before the delete, while the value still points at the record.
            totals.bytes -= std::min<std::uint64_t>(totals.bytes, cache_key.size() + value.mv_size);
            totals.entries -= std::min<std::uint64_t>(totals.entries, 1);
            mdb_del(txn, entries, &key, nullptr);
        }
        if (forget_use(txn, cache_key)) mdb_del(txn, access, &key, nullptr);
    }

    // Evicts from the old end of the use order until `incoming` more bytes fit.
    void make_room(MDB_txn* txn, std::uint64_t incoming, Totals& totals) const {
        while (totals.bytes + incoming > settings.max_bytes) {
            MDB_cursor* cursor = nullptr;
            if (mdb_cursor_open(txn, order, &cursor)) return;
            MDB_val key, value;
            const int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
            CacheKey victim{};
            const bool found = rc == 0 && key.mv_size == sizeof(OrderKey);
            if (found)
                std::memcpy(victim.data(), static_cast<const std::uint8_t*>(key.mv_data) + 8, victim.size());
            mdb_cursor_close(cursor);
            if (!found) {
                // Nothing left to evict: the totals drifted; start them afresh from what is stored.
                totals.bytes = 0;
                totals.entries = 0;
                return;
            }
            erase(txn, victim, totals);
        }
    }

    // Adds the answer's key to its shape's record (itself an entry, used and evicted like any other),
    // keeping the newest kShapeAnswers.
    int add_to_shape(MDB_txn* txn, const CacheKey& shape, const CacheKey& answer, std::int64_t now,
                     Totals& totals) const {
        std::vector<CacheKey> answers;
        MDB_val key = as_val(shape), value;
        if (mdb_get(txn, entries, &key, &value) == 0) {
            if (auto record = decode_record(as_view(value)); record && record->shape_of)
                answers = *record->shape_of;
        }
        std::erase(answers, answer);
        answers.push_back(answer);
        if (answers.size() > kShapeAnswers) answers.erase(answers.begin(), answers.end() - kShapeAnswers);
        erase(txn, shape, totals);
        const std::string record = encode_shape(answers, now);
        MDB_val record_val = as_val(record);
        if (int rc = mdb_put(txn, entries, &key, &record_val, 0)) return rc;
        totals.bytes += shape.size() + record.size();
        totals.entries += 1;
        return mark_used(txn, shape, totals);
    }

    // Runs `work` in a write transaction and commits it; the LMDB code on failure.
    template <class Work>
    int write(Work&& work) const {
        MDB_txn* txn = nullptr;
        if (int rc = mdb_txn_begin(env, nullptr, 0, &txn)) return rc;
        if (int rc = work(txn)) {
            // The abort undoes whatever the work had already changed, so a failure halfway leaves
            // the earlier entries and totals standing.
            mdb_txn_abort(txn);
            return rc;
        }
        return mdb_txn_commit(txn);
    }
};

std::expected<ResponseStore::Opened, std::string> ResponseStore::open(StoreSettings settings) {
    std::error_code ec;
    std::filesystem::create_directories(settings.dir, ec);
    if (ec) return std::unexpected("cannot create " + settings.dir.string() + ": " + ec.message());

    Opened opened;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto environment = std::make_unique<Environment>();
        environment->settings = settings;
        const int rc = environment->open();
        if (rc == 0) {
            opened.store.reset(new ResponseStore(std::move(environment)));
            return opened;
        }
        environment.reset();
        if (!is_damage(rc) || attempt > 0) {
            return std::unexpected("cannot open the store in " + settings.dir.string() + ": " +
                                   lmdb_text(rc));
        }
        // A damaged store is kept for inspection under another name; the cache starts afresh.
        const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        const std::filesystem::path aside = settings.dir / ("data.mdb.damaged-" + std::to_string(stamp));
        std::filesystem::rename(settings.dir / "data.mdb", aside, ec);
        if (ec) return std::unexpected("cannot move the damaged store aside: " + ec.message());
        std::filesystem::remove(settings.dir / "lock.mdb", ec);
        opened.moved_aside = aside;
    }
    return std::unexpected("cannot open the store in " + settings.dir.string());
}

ResponseStore::ResponseStore(std::unique_ptr<Environment> environment)
    : environment_(std::move(environment)) {}

ResponseStore::~ResponseStore() = default;

Found ResponseStore::get(const CacheKey& key, std::int64_t now) const {
    const Environment& e = *environment_;
    Found found{.stored_under = key};
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &txn)) return found;
    const auto live = [&](const StoredRecord& record) {
        return now - record.stored_at < e.settings.ttl.count();
    };
    MDB_val lookup = as_val(key), value;
    std::optional<StoredRecord> record;
    if (mdb_get(txn, e.entries, &lookup, &value) == 0) record = decode_record(as_view(value));
    if (record && !live(*record)) found.expired = true;
    if (record && live(*record) && record->alias_of) {
        found.stored_under = *record->alias_of;
        lookup = as_val(found.stored_under);
        record.reset();
        if (mdb_get(txn, e.entries, &lookup, &value) == 0) record = decode_record(as_view(value));
        if (record && !live(*record)) found.expired = true;
    }
    if (record && live(*record) && record->answer) found.answer = std::move(record->answer);
    mdb_txn_abort(txn);
    return found;
}

PutResult ResponseStore::put(const CacheKey& key, const CachedAnswer& answer,
                             std::span<const CacheKey> aliases, std::int64_t now,
                             const SemanticEntry* semantic) {
    const Environment& e = *environment_;
    const std::string record =
        semantic ? encode_answer(answer, now, semantic->embedding) : encode_answer(answer, now);
    const std::string alias = encode_alias(key, now);
    const std::uint64_t size = key.size() + record.size();
    if (size > e.settings.max_bytes / 10) return PutResult::TooLarge;
    const int rc = e.write([&](MDB_txn* txn) {
        Totals totals = e.totals(txn);
        e.erase(txn, key, totals);
        for (const CacheKey& other : aliases) e.erase(txn, other, totals);
        e.make_room(txn, size + aliases.size() * (key.size() + alias.size()), totals);
        MDB_val key_val = as_val(key), record_val = as_val(record);
        if (int rc = mdb_put(txn, e.entries, &key_val, &record_val, 0)) return rc;
        if (int rc = e.mark_used(txn, key, totals)) return rc;
        totals.bytes += size;
        totals.entries += 1;
        for (const CacheKey& other : aliases) {
            if (other == key) continue;
            MDB_val other_val = as_val(other), alias_val = as_val(alias);
            if (int rc = mdb_put(txn, e.entries, &other_val, &alias_val, 0)) return rc;
            if (int rc = e.mark_used(txn, other, totals)) return rc;
            totals.bytes += other.size() + alias.size();
            totals.entries += 1;
        }
        if (semantic) {
            if (int rc = e.add_to_shape(txn, semantic->shape, key, now, totals)) return rc;
        }
        return e.save(txn, totals);
    });
    return rc == 0 ? PutResult::Stored : PutResult::Failed;
}

std::optional<CacheKey> ResponseStore::nearest(const CacheKey& shape, std::span<const float> embedding,
                                               double threshold, std::int64_t now) const {
    const Environment& e = *environment_;
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &txn)) return std::nullopt;
    const auto read = [&](const CacheKey& key) -> std::optional<StoredRecord> {
        MDB_val lookup = as_val(key), value;
        if (mdb_get(txn, e.entries, &lookup, &value) != 0) return std::nullopt;
        auto record = decode_record(as_view(value));
        if (!record || now - record->stored_at >= e.settings.ttl.count()) return std::nullopt;
        return record;
    };
    std::optional<CacheKey> best;
    double best_similarity = threshold;
    if (auto index = read(shape); index && index->shape_of) {
        for (const CacheKey& candidate : *index->shape_of) {
            auto record = read(candidate);
            if (!record || !record->answer) continue;
            const double similarity = cosine_similarity(record->embedding, embedding);
            if (similarity >= best_similarity) {
                best_similarity = similarity;
                best = candidate;
            }
        }
    }
    mdb_txn_abort(txn);
    return best;
}

void ResponseStore::touch(const CacheKey& key) {
    const Environment& e = *environment_;
    e.write([&](MDB_txn* txn) {
        MDB_val key_val = as_val(key), value;
        // The entry may have gone since the look-up. Marking it anyway would leave a place in the
        // use order with no record behind it; the error code aborts the transaction instead.
        if (mdb_get(txn, e.entries, &key_val, &value) != 0) return MDB_NOTFOUND;
        Totals totals = e.totals(txn);
        if (int rc = e.mark_used(txn, key, totals)) return rc;
        return e.save(txn, totals);
    });
}

void ResponseStore::remove(const CacheKey& key) {
    const Environment& e = *environment_;
    e.write([&](MDB_txn* txn) {
        Totals totals = e.totals(txn);
        e.erase(txn, key, totals);
        return e.save(txn, totals);
    });
}

StoreUsage ResponseStore::usage() const {
    const Environment& e = *environment_;
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &txn)) return {};
    // The figures include aliases, shape records and expired entries that nobody has removed yet.
    const Totals totals = e.totals(txn);
    mdb_txn_abort(txn);
    return {.entries = totals.entries, .bytes = totals.bytes};
}

}  // namespace quellbox::cache
