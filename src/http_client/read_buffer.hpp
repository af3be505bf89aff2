#pragma once
// ReadBuffer: the bytes read from a connection and not parsed yet. It starts small and is allocated
// only when a read needs it; it doubles whenever a read fills it (up to kMaxBytes), so a busy transfer
// reads in large pieces, and it goes back to its small size when reads become small again, so that a
// quiet stream holds little memory while it waits. The bytes it holds are added to a tally shared by
// all buffers of a client. One owner; only the tally is shared.
//
// Each thread keeps up to kSpareBlocks spare blocks of the smallest size: a pooled connection gives its
// buffer back while idle and takes one again for its next answer, and the many answers of a busy loop
// that end together leave blocks for the calls that start next, without a trip to malloc.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace quellbox::http {

class ReadBuffer {
  public:
    static constexpr std::size_t kMinBytes = 2 * 1024;
    static constexpr std::size_t kMaxBytes = 64 * 1024;
    // At most 128 KiB per thread, held only after as many calls were in flight at once.
    static constexpr std::size_t kSpareBlocks = 64;

    explicit ReadBuffer(std::shared_ptr<std::atomic<std::size_t>> tally) : tally_(std::move(tally)) {}
    ~ReadBuffer() {
        tally_->fetch_sub(size(), std::memory_order_relaxed);
        drop_storage();
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    std::string_view data() const { return {storage_.get() + begin_, end_ - begin_}; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    // Recent reads were small: the buffer is at its smallest size.
    bool quiet() const { return target_ == kMinBytes; }
    void consume(std::size_t n) {
        tally_->fetch_sub(n, std::memory_order_relaxed);
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }

    // Free space after the unparsed bytes, for the next read.
    std::pair<char*, std::size_t> prepare() {
        if (capacity_ != target_ && empty()) drop_storage();
        if (begin_ > 0 && capacity_ - end_ < target_ / 2) {
            std::memmove(storage_.get(), storage_.get() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        }
        if (!storage_ || end_ == capacity_) {
            std::size_t capacity = std::max(target_, size() * 2);
            auto storage = new_storage(capacity);
            if (storage_) std::memcpy(storage.get(), storage_.get() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
            drop_storage();
            storage_ = std::move(storage);
            capacity_ = capacity;
        }
        return {storage_.get() + end_, capacity_ - end_};
    }
    void commit(std::size_t n, std::size_t asked) {
        tally_->fetch_add(n, std::memory_order_relaxed);
        end_ += n;
        if (n == asked) {
            target_ = std::min(target_ * 2, kMaxBytes);
        } else if (n < target_ / 4) {
            target_ = std::max(target_ / 2, kMinBytes);
        }
    }
    // Gives back the room for reads and keeps only the unparsed bytes: a stream that waits for its
    // next piece holds those (often the two bytes that end a chunk), not a whole buffer.
    void shrink() {
        if (empty()) return release();
        if (capacity_ == size()) return;
        const std::size_t kept = size();
        auto storage = std::make_unique_for_overwrite<char[]>(kept);
        std::memcpy(storage.get(), storage_.get() + begin_, kept);
        drop_storage();
        storage_ = std::move(storage);
        begin_ = 0;
        end_ = capacity_ = kept;
    }
    // Frees the storage when nothing is left in it.
    void release() {
        if (!empty()) return;
        drop_storage();
        begin_ = end_ = 0;
        target_ = kMinBytes;
    }

  private:
    struct Spares {
        std::array<std::unique_ptr<char[]>, kSpareBlocks> blocks;
        std::size_t count = 0;
    };
    static Spares& spares() {
        thread_local Spares kept;
        return kept;
    }
    static std::unique_ptr<char[]> new_storage(std::size_t capacity) {
        Spares& kept = spares();
        if (capacity == kMinBytes && kept.count > 0) return std::move(kept.blocks[--kept.count]);
        return std::make_unique_for_overwrite<char[]>(capacity);
    }
    void drop_storage() {
        Spares& kept = spares();
        if (capacity_ == kMinBytes && kept.count < kSpareBlocks)
            kept.blocks[kept.count++] = std::move(storage_);
        storage_.reset();
        capacity_ = 0;
    }

    std::shared_ptr<std::atomic<std::size_t>> tally_;
    std::unique_ptr<char[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t target_ = kMinBytes;
};

}  // namespace quellbox::http
