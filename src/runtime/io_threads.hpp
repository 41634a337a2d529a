// The io threads: one io_context per thread, connections dealt to them in turn.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnvale::runtime {

namespace net = boost::asio;

// The threads that run the hub's tasks, each with an io_context of its own. The tasks of one
// context never run at once, so the tasks of a connection placed on it need no strand, and
// waking a task of the same thread costs no lock another thread holds. Connections are placed
// on the contexts in turn.
class IoThreads {
public:
    // Starts `count` threads; throws std::system_error when one cannot start.
    explicit IoThreads(unsigned count);
    ~IoThreads() { stop(); }
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    // The first context: services that are not connections run here.
    net::any_io_executor executor() const { return contexts_.front()->get_executor(); }
    // The context for a new connection. Thread safe.
    net::any_io_executor next_executor() {
        return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
    }
    // Stops every context and joins its thread; the contexts themselves stay.
    void stop();

private:
    using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;
    std::vector<std::unique_ptr<net::io_context>> contexts_;
    std::vector<WorkGuard> work_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace tarnvale::runtime
