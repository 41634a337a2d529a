// Spawned tasks: failures that stay inside their task, and handles that stop them.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

namespace tarnvale::runtime {

namespace net = boost::asio;

// Completion handler for co_spawn: a task's failure is logged and stays inside that task.
inline auto on_task_end(std::shared_ptr<spdlog::logger> log) {
    return [log = std::move(log)](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log->error("task failed: {}", ex.what());
        }
    };
}

// Stops a spawned task. Thread safety: abort() may be called from any thread, any number of
// times; the cancellation is emitted on the task's own executor. Dropping a handle does not
// stop its task.
class TaskHandle {
public:
    TaskHandle() = default;

    void abort() const;
    bool valid() const noexcept { return state_ != nullptr; }
    // Whether the task has ended, by itself or stopped. Thread safe.
    bool finished() const noexcept { return state_ && state_->finished; }

private:
    struct State {
        net::any_io_executor executor;
        net::cancellation_signal signal;
        std::atomic<bool> aborted{false};
        std::atomic<bool> finished{false};
    };
    explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

    std::shared_ptr<State> state_;

    template <typename Executor, typename Function>
    friend TaskHandle spawn(const Executor&, Function&&, std::shared_ptr<spdlog::logger>);
};
static_assert(std::is_nothrow_move_constructible_v<TaskHandle>);

// Starts `function` (a callable returning net::awaitable<void>) on `executor` (use a strand
// for tasks that share a socket) and returns a handle that can stop it.
template <typename Executor, typename Function>
TaskHandle spawn(const Executor& executor, Function&& function, std::shared_ptr<spdlog::logger> log) {
    auto state = std::make_shared<TaskHandle::State>();
    state->executor = executor;
    net::co_spawn(executor, std::forward<Function>(function),
                  net::bind_cancellation_slot(
                      state->signal.slot(),
                      [state, end = on_task_end(std::move(log))](std::exception_ptr e) {
                          state->finished = true;
                          end(e);
                      }));
    return TaskHandle(std::move(state));
}

inline void TaskHandle::abort() const {
    if (!state_ || state_->aborted.exchange(true)) return;
    net::post(state_->executor, [s = state_] {
        if (!s->finished) s->signal.emit(net::cancellation_type::terminal);
    });
}

// True once the current coroutine was asked to stop.
inline net::awaitable<bool> cancelled() {
    auto state = co_await net::this_coro::cancellation_state;
    co_return state.cancelled() != net::cancellation_type::none;
}

}  // namespace tarnvale::runtime
