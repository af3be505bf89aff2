#include "runtime/asio_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace quellbox::runtime {
namespace {

constexpr std::size_t kGranule = alignof(std::max_align_t);
// Larger blocks are rare (a frame of a few kilobytes) and go to malloc each time.
constexpr std::size_t kLargest = 2048;
constexpr std::size_t kClasses = kLargest / kGranule;
// What one size class keeps at most: enough for the frames of a few hundred calls in flight at once,
// little beside the memory those calls held anyway.
constexpr std::size_t kKeptBytes = 128 * 1024;
constexpr std::size_t kMostKept = 256;

struct FreeBlock {
    FreeBlock* next;
};

std::size_t size_class(std::size_t size) { return (std::max<std::size_t>(size, 1) - 1) / kGranule; }

constexpr std::size_t kept_at_most(std::size_t size_class) {
    return std::min(kMostKept, kKeptBytes / ((size_class + 1) * kGranule));
}

// Trivially destructible, so that it stays usable until the thread's storage goes: a frame may be
// freed by a thread-local destructor that runs after the drain below.
struct FreeLists {
    FreeBlock* heads[kClasses];
    std::uint16_t counts[kClasses];
    bool drain_armed;
    bool ending;  // the thread is ending: blocks go straight back to malloc
};
constinit thread_local FreeLists lists{};

struct Drain {
    ~Drain() {
        lists.ending = true;
        for (FreeBlock*& head : lists.heads) {
            while (FreeBlock* block = head) {
                head = block->next;
                std::free(block);
            }
        }
    }
};
thread_local Drain drain;

}  // namespace

void* take_recycled_block(std::size_t size, std::size_t align) {
    if (align > kGranule) {
        void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
        if (!block) throw std::bad_alloc();
        return block;
    }
    if (size <= kLargest) {
        const std::size_t index = size_class(size);
        if (FreeBlock* block = lists.heads[index]) {
            lists.heads[index] = block->next;
            --lists.counts[index];
            return block;
        }
        size = (index + 1) * kGranule;
    }
    void* block = std::malloc(size);
    if (!block) throw std::bad_alloc();
    return block;
}

void give_back_recycled_block(void* block, std::size_t size) noexcept {
    // A block aligned beyond the granule is at least as large as its size class, so it may join it.
    if (size > kLargest || lists.ending) return std::free(block);
    const std::size_t index = size_class(size);
    if (lists.counts[index] >= kept_at_most(index)) return std::free(block);
    if (!lists.drain_armed) {
        lists.drain_armed = true;
        static_cast<void>(&drain);  // constructs it, so that the thread's end frees what the lists hold
    }
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = lists.heads[index];
    lists.heads[index] = freed;
    ++lists.counts[index];
}

}  // namespace quellbox::runtime
