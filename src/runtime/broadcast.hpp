// The broadcast channel: one sender's messages to any number of receivers, never waiting.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel_traits.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/use_tuple.hpp"

namespace tarnvale::runtime {

namespace net = boost::asio;

struct Skipped {
    std::uint64_t count;
    bool operator==(const Skipped&) const = default;
};
struct Closed {
    bool operator==(const Closed&) const = default;
};

namespace detail {
// Channel traits whose spare buffer is a list: the default deque allocates its first block with
// the channel, about 600 bytes per waker, while a signal of capacity one never uses that buffer.
template <typename... Signatures>
struct UnbufferedTraits : net::experimental::channel_traits<Signatures...> {
    template <typename... Others>
    struct rebind {
        using other = UnbufferedTraits<Others...>;
    };
    template <typename Element>
    struct container {
        using type = std::list<Element>;
    };
};
}  // namespace detail

// A ring of `capacity` slots with a running sequence number. Sending never waits: a receiver
// that falls more than `capacity` messages behind loses the oldest and learns how many.
// T is meant to be cheap to copy (a shared_ptr to an immutable message), so every receiver
// shares the one message that was sent.
// Thread safety: senders and receivers may live on any thread.
template <typename T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
    struct Waker {
        explicit Waker(const net::any_io_executor& ex) : signal(ex, 1) {}
        net::experimental::basic_concurrent_channel<net::any_io_executor, detail::UnbufferedTraits<>,
                                                    void(boost::system::error_code)>
            signal;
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
        // The receiver replaced here goes at once: it stops being counted and pinning messages.
        Receiver& operator=(Receiver&& o) noexcept {
            Receiver taken(std::move(o));
            std::swap(ch_, taken.ch_);
            std::swap(next_, taken.next_);
            std::swap(waker_, taken.waker_);
            return *this;
        }
        ~Receiver() { if (ch_) ch_->drop_receiver(next_, waker_); }

        using Result = std::variant<T, Skipped, Closed>;

        // Takes the next message without waiting; nullopt when there is none yet.
        std::optional<Result> try_recv() { return ch_->take(next_, nullptr); }

        // Waits for the next message. Cancellable like any Asio operation.
        net::awaitable<Result> recv() {
            for (;;) {
                if (auto r = ch_->take(next_, waker_)) co_return std::move(*r);
                auto [ec] = co_await async_wait(use_tuple);
                if (ec) throw boost::system::system_error(ec);
            }
        }

        // Completes, with an error code, once try_recv may have something (now, or after the next
        // send or the close); it may also complete early, so try_recv can still find nothing. A plain
        // operation, so that it can be raced against others without a coroutine of its own.
        template <typename Token>
        auto async_wait(Token&& token) {
            if (ch_->ready(next_, waker_)) waker_->signal.try_send(boost::system::error_code{});
            return waker_->signal.async_receive(std::forward<Token>(token));
        }

        // A callable that completes a pending or the next async_wait, with nothing new to take:
        // a wake-up from some other event. It holds only the wake signal, so it may outlive the
        // receiver.
        auto wake_handle() const {
            return [waker = waker_] { waker->signal.try_send(boost::system::error_code{}); };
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

    // Closes the channel whatever senders it has: receivers get what was sent, then Closed;
    // what is sent from now on is discarded.
    void close() {
        std::vector<std::shared_ptr<Waker>> wake;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            wake = take_waiting();
        }
        wake_all(wake);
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
            if (receivers == 0 || closed_) return 0;
            auto& slot = slots_[seq_ % slots_.size()];
            slot.message = std::move(message);
            slot.awaited = receivers;
            ++seq_;
            wake = take_waiting();
        }
        wake_all(wake);
        return receivers;
    }

    // The registered wakers, no longer registered. Called under the lock.
    std::vector<std::shared_ptr<Waker>> take_waiting() {
        std::vector<std::shared_ptr<Waker>> wake;
        wake.swap(waiting_);
        for (auto& w : wake) w->waiting = false;
        return wake;
    }

    // Outside the lock: waking may run handlers.
    static void wake_all(const std::vector<std::shared_ptr<Waker>>& wake) {
        for (const auto& w : wake) w->signal.try_send(boost::system::error_code{});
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
        if (senders_ == 0 || closed_) return typename Receiver::Result{Closed{}};
        if (waker) register_waker(waker);
        return std::nullopt;
    }

    // Whether take() would return something; if not, `waker` is registered.
    bool ready(std::uint64_t next, const std::shared_ptr<Waker>& waker) {
        std::lock_guard lock(mutex_);
        if (next < seq_ || senders_ == 0 || closed_) return true;
        register_waker(waker);
        return false;
    }

    void register_waker(const std::shared_ptr<Waker>& waker) {
        if (waker->waiting) return;
        waker->waiting = true;
        waiting_.push_back(waker);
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
            if (--senders_ == 0) wake = take_waiting();
        }
        wake_all(wake);
    }

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::uint64_t seq_ = 0;
    std::size_t receivers_ = 0;
    std::size_t senders_ = 0;
    bool closed_ = false;
    std::vector<std::shared_ptr<Waker>> waiting_;
};

}  // namespace tarnvale::runtime
