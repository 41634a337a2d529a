// The broadcast under load from several threads at once, bounded in count and time: one sender
// against receivers on several io threads that park, decline or leave unfinished what they are
// handed, are replaced by a moved receiver and are woken from outside. Each must see the values
// in order, without a gap unless it was told of one, up to the last. Meant for the
// ThreadSanitizer build as much as for the others.
#include "runtime/broadcast.hpp"

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/io_thread.hpp"
#include "support/process.hpp"

namespace tarnvale::runtime {
namespace {

using namespace std::chrono_literals;
using Channel = Broadcast<std::shared_ptr<const int>>;

constexpr int io_threads = 3, receivers_per_thread = 6, messages = 20000;

// The wake handles of the receivers, for a thread that wakes them from outside. A handle holds
// a signal bound to its receiver's io thread: `clear` before those threads end.
struct Wakers {
    std::mutex mutex;
    std::vector<std::function<void()>> handles;
    void add(std::function<void()> handle) {
        std::lock_guard lock(mutex);
        handles.push_back(std::move(handle));
    }
    void wake_all() {
        std::lock_guard lock(mutex);
        for (const auto& wake : handles) wake();
    }
    void clear() {
        std::lock_guard lock(mutex);
        handles.clear();
    }
};

// What one receiver saw. Only its io thread touches it until it is done.
struct Seen {
    int last = -1;  // the last value taken; -1 before the first and after a gap it was told of
    bool overlap = false;  // a new receiver took over: values up to `last` may come again
    int out_of_order = 0;
    std::minstd_rand random;

    void take(int value) {
        if (overlap && value <= last) return;
        overlap = false;
        if (last >= 0 && value != last + 1) ++out_of_order;
        last = value;
    }
    static Channel::Handoff hand(void* context, const std::shared_ptr<const int>& message) {
        auto& self = *static_cast<Seen*>(context);
        switch (self.random() % 16) {
            case 0: return Channel::Handoff::declined;  // taken again by the task
            case 1: self.take(*message); return Channel::Handoff::unfinished;
            default: self.take(*message); return Channel::Handoff::done;
        }
    }
};

net::awaitable<void> receive(std::shared_ptr<Channel> channel, Seen& seen, Wakers& wakers, std::atomic<int>& done) {
    const auto executor = co_await net::this_coro::executor;
    auto rx = channel->subscribe(executor);
    wakers.add(rx.wake_handle());
    // Takes all there is; false at the close.
    const auto drain = [&](Channel::Receiver& from) {
        while (auto result = from.try_recv()) {
            if (std::holds_alternative<Closed>(*result)) return false;
            if (std::holds_alternative<Skipped>(*result))
                seen.last = -1;
            else
                seen.take(*std::get<std::shared_ptr<const int>>(*result));
        }
        return true;
    };
    for (;;) {
        if (!drain(rx)) break;
        if (seen.random() % 64 == 0) {
            // Replaced by a receiver moved into its place, which starts at the next value sent:
            // the old one is drained first, so that no value falls between them.
            auto fresh = channel->subscribe(executor);
            wakers.add(fresh.wake_handle());
            if (!drain(rx)) break;
            rx = std::move(fresh);
            seen.overlap = true;
            continue;
        }
        co_await rx.async_park({&seen, &Seen::hand}, use_tuple);
    }
    ++done;
}

TEST(BroadcastStress, ReceiversOnSeveralThreadsSeeEveryValueInOrder) {
    auto channel = std::make_shared<Channel>();
    std::optional<Channel::Sender> sender(Channel::make_sender(channel));
    Wakers wakers;
    std::atomic<int> done = 0;
    std::vector<Seen> seen(io_threads * receivers_per_thread);
    for (std::size_t i = 0; i < seen.size(); ++i) seen[i].random.seed(static_cast<unsigned>(i + 1));
    {
        std::vector<std::unique_ptr<test::IoThread>> threads;
        for (int t = 0; t < io_threads; ++t) threads.push_back(std::make_unique<test::IoThread>());
        for (std::size_t i = 0; i < seen.size(); ++i)
            net::co_spawn(threads[i % io_threads]->executor(), receive(channel, seen[i], wakers, done), net::detached);
        ASSERT_TRUE(test::wait_until(30s, [&] { return channel->receiver_count() == seen.size(); }));

        std::atomic<bool> sending = true;
        std::thread waker([&] {
            while (sending) {
                wakers.wake_all();
                std::this_thread::yield();
            }
        });
        for (int value = 0; value < messages; ++value) {
            sender->send(std::make_shared<const int>(value));
            if (value % 256 == 0) std::this_thread::yield();  // let receivers keep up now and then
        }
        sender.reset();  // the channel closes
        const bool all_done = test::wait_until(60s, [&] { return done == static_cast<int>(seen.size()); });
        sending = false;
        waker.join();
        wakers.clear();
        ASSERT_TRUE(all_done) << done << " of " << seen.size() << " receivers saw the close";
    }  // the io threads end before what they used is looked at
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].out_of_order, 0);
        EXPECT_EQ(seen[i].last, messages - 1) << "the last value, whatever came before";
    }
}

}  // namespace
}  // namespace tarnvale::runtime
