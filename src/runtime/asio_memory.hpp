#pragma once
// Where Asio's recycled memory comes from: coroutine frames, posted functions, cancellation handlers
// and parallel groups. Asio keeps a few freed blocks per thread and hands them out first fit, so a
// small frame that lives as long as a stream may take a large block that a short-lived frame of the
// call's set-up left, and hold it for the whole stream. These blocks come instead from free lists
// kept per thread and per size class: a block is only reused for a request of its own size.
//
// Asio's choice is a template, specialised here; a specialisation must be seen before any use of the
// template, so this header is put ahead of every translation unit that uses the runtime (see
// runtime/CMakeLists.txt) rather than included where it is needed.

#include <boost/asio/detail/thread_info_base.hpp>
#include <cstddef>

namespace quellbox::runtime {

// A block of at least `size` bytes aligned to `align`, reused from this thread's free list of its
// size class when one is there.
void* take_recycled_block(std::size_t size, std::size_t align);
// Gives a block of take_recycled_block back, on any thread, with the size it was taken for.
void give_back_recycled_block(void* block, std::size_t size) noexcept;

}  // namespace quellbox::runtime

namespace boost::asio::detail {

template <>
inline void* thread_info_base::allocate(awaitable_frame_tag, thread_info_base*, std::size_t size,
                                        std::size_t align) {
    return quellbox::runtime::take_recycled_block(size, align);
}
template <>
inline void thread_info_base::deallocate(awaitable_frame_tag, thread_info_base*, void* block,
                                         std::size_t size) {
    quellbox::runtime::give_back_recycled_block(block, size);
}

template <>
inline void* thread_info_base::allocate(executor_function_tag, thread_info_base*, std::size_t size,
                                        std::size_t align) {
    return quellbox::runtime::take_recycled_block(size, align);
}
template <>
inline void thread_info_base::deallocate(executor_function_tag, thread_info_base*, void* block,
                                         std::size_t size) {
    quellbox::runtime::give_back_recycled_block(block, size);
}

template <>
inline void* thread_info_base::allocate(cancellation_signal_tag, thread_info_base*, std::size_t size,
                                        std::size_t align) {
    return quellbox::runtime::take_recycled_block(size, align);
}
template <>
inline void thread_info_base::deallocate(cancellation_signal_tag, thread_info_base*, void* block,
                                         std::size_t size) {
    quellbox::runtime::give_back_recycled_block(block, size);
}

template <>
inline void* thread_info_base::allocate(parallel_group_tag, thread_info_base*, std::size_t size,
                                        std::size_t align) {
    return quellbox::runtime::take_recycled_block(size, align);
}
template <>
inline void thread_info_base::deallocate(parallel_group_tag, thread_info_base*, void* block,
                                         std::size_t size) {
    quellbox::runtime::give_back_recycled_block(block, size);
}

}  // namespace boost::asio::detail
