#pragma once
// Recycled<T, kKept>: a base that gives T class-level allocation from a stack of freed blocks that
// each thread keeps, up to kKept of them. For objects that a busy loop makes and drops once per call
// and by the dozen at a time: the calls that start take the blocks of those that just ended instead
// of going to malloc. A block freed on another thread than the one it came from joins that thread's
// stack; any block fits any T.

#include <array>
#include <cstddef>
#include <new>

namespace quellbox::http {

template <class T, std::size_t kKept>
class Recycled {
  public:
    static void* operator new(std::size_t size) {
        Stack& kept = stack();
        if (size == sizeof(T) && kept.count > 0) return kept.blocks[--kept.count];
        return ::operator new(size);
    }
    static void operator delete(void* block, std::size_t size) {
        Stack& kept = stack();
        if (size == sizeof(T) && kept.count < kKept) {
            kept.blocks[kept.count++] = block;
            return;
        }
        ::operator delete(block);
    }

  private:
    struct Stack {
        std::array<void*, kKept> blocks;
        std::size_t count = 0;
        ~Stack() {
            while (count > 0) ::operator delete(blocks[--count]);
        }
    };
    static Stack& stack() {
        thread_local Stack kept;
        return kept;
    }
};

}  // namespace quellbox::http
