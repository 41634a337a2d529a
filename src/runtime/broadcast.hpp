// The broadcast channel: one sender's messages to any number of receivers, never waiting.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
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
public:
    // What a parked receiver's handler did with a message handed to it.
    enum class Handoff {
        done,        // taken and dealt with: the receiver stays parked
        unfinished,  // taken, and the receiver's task must go on with it
        declined,    // not taken: the receiver's task takes it itself
    };
    // Called on the receiver's executor with each message while the receiver is parked.
    struct Parking {
        void* context;
        Handoff (*hand)(void* context, const T& message);
    };

private:
    // A receiver's state that outlives moves of the receiver.
    // What a handoff reads comes first, in one cache line.
    struct Waker {
        Waker(std::uint64_t next, const net::any_io_executor& ex) : next(next), signal(ex, 1) {}
        std::uint64_t next;  // the receiver's read position
        // While parked: in groups_[group].parked at `index`. Changed only on the receiver's
        // executor, so that executor reads `parked` without the mutex: under the mutex, but by a
        // handoff outside it, once the handoff has taken the receiver out of its group.
        Parking parking{};
        bool parked = false;
        bool waiting = false;  // in waiting_; guarded by the channel's mutex
        std::size_t group = 0, index = 0;
        net::experimental::basic_concurrent_channel<net::any_io_executor, detail::UnbufferedTraits<>,
                                                    void(boost::system::error_code)>
            signal;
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
            std::swap(waker_, taken.waker_);
            return *this;
        }
        ~Receiver() { if (ch_) ch_->drop_receiver(waker_); }

        using Result = std::variant<T, Skipped, Closed>;

        // Takes the next message without waiting; nullopt when there is none yet.
        std::optional<Result> try_recv() { return ch_->take(waker_, false); }

        // Waits for the next message. Cancellable like any Asio operation.
        net::awaitable<Result> recv() {
            for (;;) {
                if (auto r = ch_->take(waker_, true)) co_return std::move(*r);
                auto [ec] = co_await async_wait(use_tuple);
                if (ec) throw boost::system::system_error(ec);
            }
        }

        // Completes, with an error code, once try_recv may have something (now, or after the next
        // send or the close); it may also complete early, so try_recv can still find nothing. A plain
        // operation, so that it can be raced against others without a coroutine of its own.
        template <typename Token>
        auto async_wait(Token&& token) {
            if (ch_->ready(waker_)) waker_->signal.try_send(boost::system::error_code{});
            return waker_->signal.async_receive(std::forward<Token>(token));
        }

        // Like async_wait, but while it waits the messages sent are handed to `parking` on the
        // receiver's executor, in one handler for all receivers parked on that executor, and the
        // wait completes only when a handoff is not done, on a skip, at the close or by the wake
        // handle. Nothing wakes per message: a receiver that keeps up costs one call per message.
        // The executor must run on one thread, and the receiver must outlive the wait.
        template <typename Token>
        auto async_park(Parking parking, Token&& token) {
            if (ch_->park(waker_, parking)) waker_->signal.try_send(boost::system::error_code{});
            // Unparked however the wait ends: handed over, woken, cancelled.
            return waker_->signal.async_receive(net::deferred([ch = ch_.get(), waker = waker_.get()](boost::system::error_code ec) {
                ch->unpark(*waker);
                return net::deferred.values(ec);
            }))(std::forward<Token>(token));
        }

        // A callable that completes a pending or the next async_wait, with nothing new to take:
        // a wake-up from some other event. It holds only the wake signal, so it may outlive the
        // receiver.
        auto wake_handle() const {
            return [waker = waker_] { waker->signal.try_send(boost::system::error_code{}); };
        }

        std::uint64_t position() const noexcept { return waker_->next; }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<Broadcast> ch, std::uint64_t next, const net::any_io_executor& ex)
            : ch_(std::move(ch)), waker_(std::make_shared<Waker>(next, ex)) {}
        std::shared_ptr<Broadcast> ch_;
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
        Due due;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            due = take_due();
        }
        wake(due);
    }

private:
    struct Slot {
        T message{};
        std::size_t awaited = 0;  // receivers that have not taken it yet
    };

    // The receivers parked on one executor. `busy` while a handoff is posted or running: then
    // the group keeps its executor even while its list is empty.
    struct Group {
        std::vector<std::shared_ptr<Waker>> parked;
        std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();  // no position in `parked` is older
        bool busy = false;
    };

    // What to wake once the mutex is released.
    struct Due {
        std::vector<std::shared_ptr<Waker>> waiting;
        std::vector<std::pair<std::size_t, net::any_io_executor>> groups;
    };

    std::size_t send(T message) {
        Due due;
        std::size_t receivers;
        {
            std::lock_guard lock(mutex_);
            receivers = receivers_;
            if (receivers == 0 || closed_) return 0;
            auto& slot = slots_[seq_ % slots_.size()];
            slot.message = std::move(message);
            slot.awaited = receivers;
            ++seq_;
            due = take_due();
        }
        wake(due);
        return receivers;
    }

    // The waiting receivers, no longer registered, and the groups of parked ones that need a
    // handoff. Called under the mutex.
    Due take_due() {
        Due due;
        due.waiting.swap(waiting_);
        for (auto& w : due.waiting) w->waiting = false;
        for (std::size_t g = 0; g < groups_.size(); ++g) post_if_due(g, due);
        return due;
    }

    void post_if_due(std::size_t g, Due& due) {
        auto& group = groups_[g];
        if (group.busy || group.parked.empty()) return;
        group.busy = true;
        due.groups.emplace_back(g, group.parked.front()->signal.get_executor());
    }

    // Outside the mutex: waking may run handlers.
    void wake(const Due& due) {
        for (const auto& w : due.waiting) w->signal.try_send(boost::system::error_code{});
        for (const auto& [g, executor] : due.groups)
            net::post(executor, [self = this->shared_from_this(), g = g] { self->hand_over(g); });
    }

    // The message at the receiver's position, a skip, closed, or nothing (then, if `wait`, the
    // receiver is registered to be woken).
    std::optional<typename Receiver::Result> take(const std::shared_ptr<Waker>& receiver, bool wait) {
        std::lock_guard lock(mutex_);
        auto& next = receiver->next;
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
            release(slot, 1);
            return typename Receiver::Result{std::move(message)};
        }
        if (ended()) return typename Receiver::Result{Closed{}};
        if (wait) register_waker(receiver);
        return std::nullopt;
    }

    // `taken` more receivers have the slot's message; it is freed once all present at its send
    // have it. Called under the mutex.
    static void release(Slot& slot, std::size_t taken) {
        if (slot.awaited == 0) return;
        slot.awaited -= std::min(taken, slot.awaited);
        if (slot.awaited == 0) slot.message = T{};
    }

    // No more messages will come. Called under the mutex.
    bool ended() const { return senders_ == 0 || closed_; }

    // The position of the oldest message the ring still holds when `seq` is the next to send.
    std::uint64_t oldest_held(std::uint64_t seq) const { return seq > slots_.size() ? seq - slots_.size() : 0; }

    bool has_news(const Waker& receiver) const { return receiver.next < seq_ || ended(); }

    // Whether take() would return something; if not, the receiver is registered.
    bool ready(const std::shared_ptr<Waker>& receiver) {
        std::lock_guard lock(mutex_);
        if (has_news(*receiver)) return true;
        register_waker(receiver);
        return false;
    }

    void register_waker(const std::shared_ptr<Waker>& receiver) {
        if (receiver->waiting) return;
        receiver->waiting = true;
        waiting_.push_back(receiver);
    }

    // Parks the receiver unless take() would return something now (then true).
    bool park(const std::shared_ptr<Waker>& receiver, Parking parking) {
        std::lock_guard lock(mutex_);
        if (has_news(*receiver)) return true;
        receiver->parking = parking;
        const auto executor = receiver->signal.get_executor();
        std::size_t g = 0;
        const auto mine = [&](const Group& group) {
            return !group.parked.empty() && group.parked.front()->signal.get_executor() == executor;
        };
        while (g < groups_.size() && !mine(groups_[g])) ++g;
        if (g == groups_.size()) {  // an idle group takes the executor, else a new one
            g = 0;
            while (g < groups_.size() && (groups_[g].busy || !groups_[g].parked.empty())) ++g;
            if (g == groups_.size()) groups_.emplace_back();
        }
        add_parked(g, receiver);
        return false;
    }

    void add_parked(std::size_t g, std::shared_ptr<Waker> receiver) {
        auto& group = groups_[g];
        receiver->parked = true;
        receiver->group = g;
        receiver->index = group.parked.size();
        group.oldest = std::min(group.oldest, receiver->next);
        group.parked.push_back(std::move(receiver));
    }

    // On the receiver's executor.
    void unpark(Waker& receiver) {
        if (!receiver.parked) return;
        std::lock_guard lock(mutex_);
        remove_parked(receiver);
    }

    void remove_parked(Waker& receiver) {
        auto& list = groups_[receiver.group].parked;
        receiver.parked = false;
        if (receiver.index + 1 != list.size()) {
            list[receiver.index] = std::move(list.back());
            list[receiver.index]->index = receiver.index;
        }
        list.pop_back();
    }

    // On the group's executor: hands what was sent to each parked receiver, outside the mutex,
    // and wakes those whose handoff was not done or that lag or see the end. Those that keep
    // up are parked again.
    void hand_over(std::size_t g) {
        std::vector<std::shared_ptr<Waker>> parked;
        std::vector<T> messages;  // those from `first` to `last`
        std::uint64_t first = 0, last = 0;
        const std::uint64_t cap = slots_.size();
        bool finished = false;  // no more messages will come
        {
            std::lock_guard lock(mutex_);
            auto& group = groups_[g];
            parked.swap(group.parked);
            last = seq_;
            first = std::max(std::min(group.oldest, last), oldest_held(last));
            group.oldest = std::numeric_limits<std::uint64_t>::max();
            for (auto s = first; s < last; ++s) messages.push_back(slots_[s % cap].message);
            finished = ended();
        }
        // The receivers stay marked parked while they are handed messages: only this thread
        // looks at the mark, and nothing else runs on it meanwhile.
        std::vector<std::size_t> taken(last - first);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < parked.size(); ++i) {
            // At a batch a second every receiver's state is cold: the next ones' are fetched
            // while this one's handoff runs (its write takes microseconds).
            if (i + 2 < parked.size()) __builtin_prefetch(parked[i + 2].get());
            if (i + 1 < parked.size()) __builtin_prefetch(parked[i + 1]->parking.context);
            auto& w = parked[i];
            bool stays = !finished && w->next >= first;
            while (stays && w->next < last) {
                const auto handoff = w->parking.hand(w->parking.context, messages[w->next - first]);
                if (handoff == Handoff::declined) {
                    stays = false;
                    break;
                }
                ++taken[w->next++ - first];
                stays = handoff == Handoff::done;
            }
            if (stays) {
                parked[kept++] = std::move(w);
            } else {
                w->parked = false;
                w->signal.try_send(boost::system::error_code{});
            }
        }
        parked.resize(kept);
        messages.clear();
        Due due;
        {
            std::lock_guard lock(mutex_);
            for (auto s = first; s < last; ++s)
                if (seq_ - s <= cap) release(slots_[s % cap], taken[s - first]);
            for (auto& w : parked) add_parked(g, std::move(w));
            groups_[g].busy = false;
            if (!groups_[g].parked.empty() && (seq_ > last || ended())) post_if_due(g, due);
        }
        wake(due);
    }

    void drop_receiver(const std::shared_ptr<Waker>& receiver) {
        std::lock_guard lock(mutex_);
        --receivers_;
        // Its waker is bound to the receiver's executor, which may not outlive the receiver.
        if (receiver->waiting) std::erase(waiting_, receiver);
        if (receiver->parked) remove_parked(*receiver);
        // Messages this receiver never took no longer wait for it.
        for (std::uint64_t s = std::max(receiver->next, oldest_held(seq_)); s < seq_; ++s)
            release(slots_[s % slots_.size()], 1);
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        Due due;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ == 0) due = take_due();
        }
        wake(due);
    }

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::uint64_t seq_ = 0;
    std::size_t receivers_ = 0;
    std::size_t senders_ = 0;
    bool closed_ = false;
    std::vector<std::shared_ptr<Waker>> waiting_;
    std::vector<Group> groups_;  // one per executor that receivers park on, reused when idle
};

}  // namespace tarnvale::runtime
