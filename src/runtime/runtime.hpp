// Generic building blocks of the hub's concurrency: the io threads, task handles, the sharded
// map, the broadcast channel and the asynchronous mutex.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <spdlog/spdlog.h>

namespace tarnvale::runtime {

namespace net = boost::asio;

// ---------------------------------------------------------------------------------------------
// Io threads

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

// ---------------------------------------------------------------------------------------------
// Task handles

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

// ---------------------------------------------------------------------------------------------
// Sharded map

// Hash and equality that let a std::string-keyed map be searched with a std::string_view.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Smallest power of two at or above four times the hardware threads.
inline std::size_t default_shard_count() {
    return std::bit_ceil(std::max<std::size_t>(1, std::thread::hardware_concurrency()) * 4);
}

// A string-keyed map split into independently locked shards; a key always maps to the same
// shard. Thread safety: every member may be called from any thread. The callbacks run under
// the shard's lock, so they must not block, await, or touch another ShardedMap.
template <typename V>
class ShardedMap {
public:
    explicit ShardedMap(std::size_t shards = default_shard_count())
        : shards_(std::bit_ceil(std::max<std::size_t>(1, shards))) {}

    // Runs f(map, key) on the key's shard under the exclusive lock; f may insert or erase.
    template <typename F>
    decltype(auto) update(std::string_view key, F&& f) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        return std::forward<F>(f)(s.map);
    }

    // Runs f(const V*) under the shared lock; the pointer is null when the key is missing.
    template <typename F>
    decltype(auto) read(std::string_view key, F&& f) const {
        const auto& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        return std::forward<F>(f)(it == s.map.end() ? nullptr : &it->second);
    }

    // A copy of every entry, one shard at a time: not one atomic picture of the map.
    StringMap<V> snapshot() const {
        StringMap<V> out;
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            out.insert(s.map.begin(), s.map.end());
        }
        return out;
    }

    std::size_t shard_count() const noexcept { return shards_.size(); }

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        StringMap<V> map;
    };
    Shard& shard(std::string_view key) { return shards_[StringHash{}(key) & (shards_.size() - 1)]; }
    const Shard& shard(std::string_view key) const { return shards_[StringHash{}(key) & (shards_.size() - 1)]; }

    std::vector<Shard> shards_;
};

// ---------------------------------------------------------------------------------------------
// Broadcast channel

struct Skipped {
    std::uint64_t count;
    bool operator==(const Skipped&) const = default;
};
struct Closed {
    bool operator==(const Closed&) const = default;
};

// A ring of `capacity` slots with a running sequence number. Sending never waits: a receiver
// that falls more than `capacity` messages behind loses the oldest and learns how many.
// T is meant to be cheap to copy (a shared_ptr to an immutable message), so every receiver
// shares the one message that was sent.
// Thread safety: senders and receivers may live on any thread.
template <typename T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
    struct Waker {
        explicit Waker(const net::any_io_executor& ex) : signal(ex, 1) {}
        net::experimental::concurrent_channel<void(boost::system::error_code)> signal;
        bool waiting = false;  // in the channel's list; guarded by the channel's mutex
    };

public:
    static constexpr std::size_t default_capacity = 1024;

    explicit Broadcast(std::size_t capacity = default_capacity) : slots_(capacity) {}

    class Receiver;

    // The sending handle; copies are counted, and the channel closes when the last one goes.
    class Sender {
    public:
        Sender(const Sender& o) : ch_(o.ch_) { ch_->add_sender(); }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender o) noexcept { std::swap(ch_, o.ch_); return *this; }
        ~Sender() { if (ch_) ch_->drop_sender(); }

        // Publishes to every current receiver and returns how many there are; with none the
        // message is discarded and 0 is returned.
        std::size_t send(T message) const { return ch_->send(std::move(message)); }
        Receiver subscribe(const net::any_io_executor& ex) const { return ch_->subscribe(ex); }

    private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<Broadcast> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
        std::shared_ptr<Broadcast> ch_;
    };

    // A receiving handle with its own read position. Not thread safe itself: one task uses it.
    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() { if (ch_) ch_->drop_receiver(next_, waker_); }

        using Result = std::variant<T, Skipped, Closed>;

        // Takes the next message without waiting; nullopt when there is none yet.
        std::optional<Result> try_recv() { return ch_->take(next_, nullptr); }

        // Waits for the next message. Cancellable like any Asio operation.
        net::awaitable<Result> recv() {
            for (;;) {
                if (auto r = ch_->take(next_, waker_)) co_return std::move(*r);
                auto [ec] = co_await waker_->signal.async_receive(net::as_tuple(net::use_awaitable));
                if (ec) throw boost::system::system_error(ec);
            }
        }

        std::uint64_t position() const noexcept { return next_; }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<Broadcast> ch, std::uint64_t next, const net::any_io_executor& ex)
            : ch_(std::move(ch)), next_(next), waker_(std::make_shared<Waker>(ex)) {}
        std::shared_ptr<Broadcast> ch_;
        std::uint64_t next_;
        std::shared_ptr<Waker> waker_;
    };

    static Sender make_sender(std::shared_ptr<Broadcast> ch) { return Sender(std::move(ch)); }

    Receiver subscribe(const net::any_io_executor& ex) {
        std::lock_guard lock(mutex_);
        ++receivers_;
        return Receiver(this->shared_from_this(), seq_, ex);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(mutex_);
        return receivers_;
    }

private:
    struct Slot {
        T message{};
        std::size_t awaited = 0;  // receivers that have not taken it yet
    };

    std::size_t send(T message) {
        std::vector<std::shared_ptr<Waker>> wake;
        std::size_t receivers;
        {
            std::lock_guard lock(mutex_);
            receivers = receivers_;
            if (receivers == 0) return 0;
            auto& slot = slots_[seq_ % slots_.size()];
            slot.message = std::move(message);
            slot.awaited = receivers;
            ++seq_;
            wake.swap(waiting_);
            for (auto& w : wake) w->waiting = false;
        }
        // Outside the lock: waking may run handlers.
        for (auto& w : wake) w->signal.try_send(boost::system::error_code{});
        return receivers;
    }

    // The message at `next`, a skip, closed, or nothing (then `waker`, if any, is registered).
    std::optional<typename Receiver::Result> take(std::uint64_t& next, const std::shared_ptr<Waker>& waker) {
        std::lock_guard lock(mutex_);
        const std::uint64_t cap = slots_.size();
        if (seq_ - next > cap) {
            const std::uint64_t oldest = seq_ - cap;
            const std::uint64_t lost = oldest - next;
            next = oldest;
            return typename Receiver::Result{Skipped{lost}};
        }
        if (next < seq_) {
            auto& slot = slots_[next % cap];
            ++next;
            T message = slot.message;
            // Free the message once every receiver present at send time has it.
            if (slot.awaited > 0 && --slot.awaited == 0) slot.message = T{};
            return typename Receiver::Result{std::move(message)};
        }
        if (senders_ == 0) return typename Receiver::Result{Closed{}};
        if (waker && !waker->waiting) {
            waker->waiting = true;
            waiting_.push_back(waker);
        }
        return std::nullopt;
    }

    void drop_receiver(std::uint64_t next, const std::shared_ptr<Waker>& waker) {
        std::lock_guard lock(mutex_);
        --receivers_;
        // Its waker is bound to the receiver's executor, which may not outlive the receiver.
        if (waker->waiting) std::erase(waiting_, waker);
        // Messages this receiver never took no longer wait for it.
        const std::uint64_t cap = slots_.size();
        for (std::uint64_t s = std::max(next, seq_ > cap ? seq_ - cap : 0); s < seq_; ++s) {
            auto& slot = slots_[s % cap];
            if (slot.awaited > 0 && --slot.awaited == 0) slot.message = T{};
        }
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        std::vector<std::shared_ptr<Waker>> wake;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ == 0) wake.swap(waiting_);
        }
        for (auto& w : wake) w->signal.try_send(boost::system::error_code{});
    }

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::uint64_t seq_ = 0;
    std::size_t receivers_ = 0;
    std::size_t senders_ = 0;
    std::vector<std::shared_ptr<Waker>> waiting_;
};

// ---------------------------------------------------------------------------------------------
// Asynchronous mutex

// A lock that tasks wait for without blocking their thread. Waiters are served in order.
// Thread safety: may be locked and unlocked from any thread.
class AsyncMutex {
public:
    explicit AsyncMutex(const net::any_io_executor& ex) : permits_(ex, 1) {}

    class Guard {
    public:
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() { if (m_) m_->unlock(); }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_;
    };

    // Waits until the lock is free; cancellable.
    net::awaitable<Guard> lock() {
        co_await permits_.async_send(boost::system::error_code{}, net::use_awaitable);
        co_return Guard(this);
    }

private:
    void unlock() {
        permits_.try_receive([](boost::system::error_code) {});
    }

    // A channel of one slot as a semaphore: holding the lock is holding the slot.
    net::experimental::concurrent_channel<void(boost::system::error_code)> permits_;
};

}  // namespace tarnvale::runtime
