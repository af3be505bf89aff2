#pragma once
// RecycledAllocator: an allocator over the runtime's free lists per thread and size class (see
// asio_memory.hpp). Bound to a completion handler or token with bind_recycled, an Asio operation takes
// a block of its own size from them rather than from Asio's own cache, which hands out its blocks first
// fit: a wait that stays pending while a stream is quiet then holds no large block that a short-lived
// operation left.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <utility>

#include "runtime/asio_memory.hpp"

namespace quellbox::runtime {

template <class T>
struct RecycledAllocator {
    using value_type = T;

    RecycledAllocator() noexcept = default;
    template <class U>
    RecycledAllocator(const RecycledAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(take_recycled_block(n * sizeof(T), alignof(T))); }
    void deallocate(T* block, std::size_t n) noexcept { give_back_recycled_block(block, n * sizeof(T)); }

    template <class U>
    bool operator==(const RecycledAllocator<U>&) const noexcept {
        return true;
    }
};

// A base that gives T class-level allocation from the same free lists: for objects that a busy loop
// makes and drops once per call, by the dozen at a time.
template <class T>
struct RecycledObject {
    static void* operator new(std::size_t size) { return take_recycled_block(size, alignof(T)); }
    static void operator delete(void* block, std::size_t size) noexcept {
        give_back_recycled_block(block, size);
    }
};

template <class HandlerOrToken>
auto bind_recycled(HandlerOrToken handler) {
    return boost::asio::bind_allocator(RecycledAllocator<void>(), std::move(handler));
}

// Awaited operations that give their outcome as a tuple, in blocks of their own size: for the socket
// operations of connections, some of which stay pending for as long as a stream is quiet.
inline auto recycled_awaitable_tuple() {
    return bind_recycled(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace quellbox::runtime
