#include "runtime/io_threads.hpp"

namespace tarnvale::runtime {

IoThreads::IoThreads(unsigned count) {
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
        // One thread runs each context, and Asio may skip what only matters with more.
        contexts_.push_back(std::make_unique<net::io_context>(1));
        work_.push_back(net::make_work_guard(*contexts_.back()));
    }
    try {
        for (auto& context : contexts_) threads_.emplace_back([&io = *context] { io.run(); });
    } catch (...) {
        stop();
        throw;
    }
}

void IoThreads::stop() {
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

}  // namespace tarnvale::runtime
