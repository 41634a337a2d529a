#include "runtime/io_threads.hpp"
#include "runtime/task.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/use_tuple.hpp"

#include <future>

#include <gtest/gtest.h>

namespace tarnvale::runtime {
namespace {

using namespace std::chrono_literals;
using Channel = Broadcast<std::shared_ptr<const int>>;
using Result = Channel::Receiver::Result;

struct Fixture {
    net::io_context ioc;
    std::shared_ptr<Channel> channel = std::make_shared<Channel>();
    Channel::Sender sender = Channel::make_sender(channel);

    Channel::Receiver subscribe() { return sender.subscribe(ioc.get_executor()); }
    std::size_t send(int v) { return sender.send(std::make_shared<const int>(v)); }
};

int value_of(const std::optional<Result>& r) {
    if (!r || !std::holds_alternative<std::shared_ptr<const int>>(*r)) return -1;
    return *std::get<std::shared_ptr<const int>>(*r);
}

TEST(Broadcast, DeliversOnlyWhatIsSentAfterSubscribing) {
    Fixture f;
    EXPECT_EQ(f.send(0), 0u) << "a send without receivers reports failure";
    auto early = f.subscribe();
    for (int i = 1; i <= 5; ++i) f.send(i);
    auto late = f.subscribe();
    EXPECT_EQ(f.send(6), 2u);
    EXPECT_EQ(value_of(early.try_recv()), 1);
    EXPECT_EQ(value_of(late.try_recv()), 6) << "the late receiver starts with the next send";
    EXPECT_FALSE(late.try_recv());
}

TEST(Broadcast, LagIsCountedFromTheOldestHeldMessage) {
    const struct {
        int behind;
        std::optional<std::uint64_t> skipped;
    } cases[] = {{1500, 476}, {1025, 1}, {1024, std::nullopt}, {3, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behind);
        Fixture f;
        auto rx = f.subscribe();
        for (int i = 0; i < c.behind; ++i) f.send(i);
        auto first = rx.try_recv();
        if (c.skipped) {
            ASSERT_TRUE(first && std::holds_alternative<Skipped>(*first));
            EXPECT_EQ(std::get<Skipped>(*first).count, *c.skipped);
            EXPECT_EQ(value_of(rx.try_recv()), c.behind - 1024) << "then the oldest message still held";
        } else {
            EXPECT_EQ(value_of(first), 0);
        }
    }
}

TEST(Broadcast, ReceiversShareOneMessageAndSlotsReleaseIt) {
    Fixture f;
    auto a = f.subscribe();
    auto b = f.subscribe();
    auto message = std::make_shared<const int>(7);
    std::weak_ptr<const int> watch = message;
    f.sender.send(std::move(message));
    auto ra = a.try_recv();
    auto rb = b.try_recv();
    EXPECT_EQ(std::get<0>(*ra).get(), std::get<0>(*rb).get()) << "no copy per receiver";
    ra.reset();
    rb.reset();
    EXPECT_TRUE(watch.expired()) << "the slot let go once every receiver took it";

    // A receiver that leaves does not keep messages alive for itself.
    auto c = f.subscribe();
    auto held = std::make_shared<const int>(8);
    watch = held;
    f.sender.send(std::move(held));
    { auto gone = std::move(a); }
    b.try_recv();
    c.try_recv();
    EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, AssigningOverAReceiverDropsIt) {
    Fixture f;
    auto replaced = f.subscribe();
    auto message = std::make_shared<const int>(9);
    std::weak_ptr<const int> watch = message;
    f.sender.send(std::move(message));
    replaced = f.subscribe();
    EXPECT_EQ(f.channel->receiver_count(), 1u);
    EXPECT_TRUE(watch.expired()) << "nobody is left to take the message";
    EXPECT_EQ(f.send(10), 1u);
    EXPECT_EQ(value_of(replaced.try_recv()), 10);

    auto& self = replaced;
    replaced = std::move(self);
    EXPECT_EQ(f.channel->receiver_count(), 1u);
    EXPECT_EQ(f.send(11), 1u);
    EXPECT_EQ(value_of(replaced.try_recv()), 11);
}

TEST(Broadcast, WaitingReceiverWakesOnSendAndCanBeCancelled) {
    Fixture f;
    auto rx = f.subscribe();
    std::vector<int> got;
    net::co_spawn(f.ioc, [&]() -> net::awaitable<void> {
        for (int i = 0; i < 3; ++i) got.push_back(value_of(co_await rx.recv()));
    }, net::detached);
    f.ioc.poll();
    EXPECT_TRUE(got.empty());
    for (int i = 1; i <= 3; ++i) {
        f.send(i);
        f.ioc.poll();
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

    // Cancelling a pending recv ends it without a message.
    bool ended = false;
    auto handle = spawn(f.ioc.get_executor(), [&]() -> net::awaitable<void> {
        try { co_await rx.recv(); } catch (const boost::system::system_error&) { ended = true; }
    }, spdlog::default_logger());
    f.ioc.restart();  // it ran out of work after the first task
    f.ioc.poll();
    handle.abort();
    handle.abort();  // idempotent
    f.ioc.run_for(5s);
    EXPECT_TRUE(ended);
}

TEST(Broadcast, PlainWaitCompletesForWhatTryRecvWouldTake) {
    Fixture f;
    auto rx = f.subscribe();
    int woken = 0;
    const auto wait = [&] { rx.async_wait([&](boost::system::error_code ec) { woken += !ec; }); };
    wait();
    f.ioc.poll();
    EXPECT_EQ(woken, 0) << "nothing sent yet";
    f.send(1);
    f.ioc.poll();
    EXPECT_EQ(woken, 1);
    wait();  // the message is still there: completes at once
    f.ioc.restart();
    f.ioc.poll();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(value_of(rx.try_recv()), 1);

    auto wake = rx.wake_handle();
    wait();
    f.ioc.restart();
    f.ioc.poll();
    EXPECT_EQ(woken, 2) << "nothing left to take";
    wake();
    f.ioc.poll();
    EXPECT_EQ(woken, 3) << "woken from outside";
    EXPECT_FALSE(rx.try_recv());
}

// A parked receiver: what was handed to it, what it answers next (done once the script is
// out), and how often its wait completed.
struct Parked {
    Channel::Receiver rx;
    std::vector<int> handed{};
    std::vector<Channel::Handoff> script{};
    int woken = 0;

    static Channel::Handoff hand(void* context, const std::shared_ptr<const int>& message) {
        auto& self = *static_cast<Parked*>(context);
        self.handed.push_back(*message);
        if (self.script.empty()) return Channel::Handoff::done;
        const auto next = self.script.front();
        self.script.erase(self.script.begin());
        return next;
    }
    void park() {
        rx.async_park({this, &Parked::hand}, [this](boost::system::error_code ec) { woken += !ec; });
    }
};

TEST(Broadcast, ParkedReceiversAreHandedEachMessageUntilAHandoffIsNotDone) {
    Fixture f;
    Parked a{f.subscribe()}, b{f.subscribe()};
    a.park();
    b.park();
    auto first = std::make_shared<const int>(1);
    std::weak_ptr<const int> watch = first;
    f.sender.send(std::move(first));
    f.send(2);
    f.ioc.poll();
    EXPECT_EQ(a.handed, (std::vector<int>{1, 2})) << "in order, in one pass";
    EXPECT_EQ(b.handed, (std::vector<int>{1, 2}));
    EXPECT_EQ(a.woken + b.woken, 0) << "a receiver that keeps up is never woken";
    EXPECT_TRUE(watch.expired()) << "the slot let go once both had it";

    // Taken but unfinished: woken, and the message is not left for it again. Declined: woken,
    // and the message is left for its own take.
    a.script = {Channel::Handoff::unfinished};
    b.script = {Channel::Handoff::declined};
    f.send(3);
    f.ioc.restart();
    f.ioc.poll();
    EXPECT_EQ(a.woken, 1);
    EXPECT_FALSE(a.rx.try_recv());
    EXPECT_EQ(b.woken, 1);
    EXPECT_EQ(value_of(b.rx.try_recv()), 3);

    // Woken from outside, it is parked no more: later messages wait for its own take.
    auto wake = a.rx.wake_handle();
    a.park();
    wake();
    f.ioc.restart();
    f.ioc.poll();
    EXPECT_EQ(a.woken, 2);
    f.send(4);
    f.ioc.restart();
    f.ioc.poll();
    EXPECT_EQ(a.handed.back(), 3);
    EXPECT_EQ(value_of(a.rx.try_recv()), 4);

    // A receiver that falls too far behind, or a closed channel, wakes it without a handoff.
    b.park();
    for (int i = 0; i < 1100; ++i) f.send(i);
    f.ioc.restart();
    f.ioc.poll();
    EXPECT_EQ(b.woken, 2);
    EXPECT_EQ(b.handed.back(), 3);
    auto skipped = b.rx.try_recv();
    EXPECT_TRUE(skipped && std::holds_alternative<Skipped>(*skipped));
    while (b.rx.try_recv()) {}
    b.park();
    f.channel->close();
    f.ioc.restart();
    f.ioc.poll();
    EXPECT_EQ(b.woken, 3);
    auto end = b.rx.try_recv();
    EXPECT_TRUE(end && std::holds_alternative<Closed>(*end));
}

TEST(Broadcast, ReceiverDroppedWhileWaitingLeavesNothingBehind) {
    auto channel = std::make_shared<Channel>();
    auto sender = Channel::make_sender(channel);
    {
        net::io_context ioc;
        auto rx = sender.subscribe(ioc.get_executor());
        net::co_spawn(ioc, [&]() -> net::awaitable<void> { co_await rx.recv(); }, net::detached);
        ioc.poll();  // now waiting
    }  // the receiver goes, then its io_context
    EXPECT_EQ(sender.send(std::make_shared<const int>(1)), 0u);
}   // the channel dies last: it must hold nothing bound to the dead io_context

TEST(Broadcast, ClosedWhenTheLastSenderIsGone) {
    net::io_context ioc;
    auto channel = std::make_shared<Channel>();
    std::optional<Channel::Receiver> rx;
    {
        auto sender = Channel::make_sender(channel);
        rx.emplace(sender.subscribe(ioc.get_executor()));
        sender.send(std::make_shared<const int>(1));
    }
    EXPECT_EQ(value_of(rx->try_recv()), 1) << "what was sent is still delivered";
    auto end = rx->try_recv();
    EXPECT_TRUE(end && std::holds_alternative<Closed>(*end));
}

TEST(IoThreads, ConnectionsAreDealtInTurnAndEachContextKeepsItsThread) {
    IoThreads threads(2);
    const auto thread_of = [](const net::any_io_executor& executor) {
        std::promise<std::thread::id> ran;
        auto id = ran.get_future();
        net::post(executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
        EXPECT_EQ(id.wait_for(5s), std::future_status::ready);
        return id.get();
    };
    std::vector<std::thread::id> placed;
    for (int i = 0; i < 4; ++i) placed.push_back(thread_of(threads.next_executor()));
    EXPECT_NE(placed[0], placed[1]);
    EXPECT_EQ(placed[0], placed[2]);
    EXPECT_EQ(placed[1], placed[3]);
    EXPECT_EQ(thread_of(threads.executor()), placed[0]);
    EXPECT_NE(placed[0], std::this_thread::get_id());
}

TEST(TaskHandle, AbortFromAnotherThreadStopsTheTask) {
    net::io_context ioc;
    std::atomic<bool> stopped = false;
    auto handle = spawn(net::make_strand(ioc), [&]() -> net::awaitable<void> {
        net::steady_timer forever(co_await net::this_coro::executor, net::steady_timer::time_point::max());
        auto [ec] = co_await forever.async_wait(runtime::use_tuple);
        stopped = ec == net::error::operation_aborted;
    }, spdlog::default_logger());
    std::thread other([handle] { handle.abort(); });
    other.join();
    ioc.run_for(5s);
    EXPECT_TRUE(stopped);
    handle.abort();  // after the end: nothing happens
    ioc.run_for(10ms);
}

}  // namespace
}  // namespace tarnvale::runtime
