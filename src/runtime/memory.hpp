// Giving memory back once a crowd has left: glibc keeps freed memory in its arenas for reuse,
// so a storm of connections would otherwise leave the process at its peak size for good.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnvale::runtime {

// Bytes the allocator holds free: allocated from the system, not in use.
std::size_t free_heap_bytes();

// Returns the free memory of every arena to the system; returns whether any was.
bool return_free_memory();

// Every `period`, returns the free memory to the system once it exceeds `threshold`: a check is
// a walk over the arenas' statistics, a return happens only after a crowd has left.
boost::asio::awaitable<void> return_free_memory_periodically(
    std::chrono::milliseconds period = std::chrono::seconds(10), std::size_t threshold = 16 << 20);

}  // namespace tarnvale::runtime
