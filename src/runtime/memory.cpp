/*
 * Reads glibc's count of free heap bytes and trims the heap, either on request or from a timer
 * loop that trims only above a threshold.
 */
#include "runtime/memory.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnvale::runtime {

std::size_t free_heap_bytes() {
    return mallinfo2().fordblks;
}

bool return_free_memory() { return malloc_trim(0) != 0; }

boost::asio::awaitable<void> return_free_memory_periodically(std::chrono::milliseconds period, std::size_t threshold) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        // A cancelled wait throws here, which ends the otherwise endless loop.
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (free_heap_bytes() > threshold) return_free_memory();
    }
}

}  // namespace tarnvale::runtime
