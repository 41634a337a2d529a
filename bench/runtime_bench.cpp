// Costs of the building blocks every frame passes: broadcast send and registry lookups.
#include <benchmark/benchmark.h>

#include "runtime/broadcast.hpp"
#include "sources/sources.hpp"

namespace {

using namespace tarnvale;
using Channel = runtime::Broadcast<std::shared_ptr<const int>>;

// Receivers that are busy elsewhere (not waiting): a send must cost the same for 1 or 10,000.
void BM_SendToBusyReceivers(benchmark::State& state) {
    boost::asio::io_context ioc;
    auto sender = Channel::make_sender(std::make_shared<Channel>());
    std::vector<Channel::Receiver> receivers;
    for (int i = 0; i < state.range(0); ++i) receivers.push_back(sender.subscribe(ioc.get_executor()));
    auto message = std::make_shared<const int>(1);
    for (auto _ : state) benchmark::DoNotOptimize(sender.send(message));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendToBusyReceivers)->Arg(1)->Arg(100)->Arg(10000);

// Sends a message per iteration and runs what the receivers on `ioc` do with it; reports the
// cost per receiver.
void send_and_serve(benchmark::State& state, boost::asio::io_context& ioc, const Channel::Sender& sender,
                    std::int64_t receivers, const std::int64_t& delivered) {
    auto message = std::make_shared<const int>(1);
    for (auto _ : state) {
        sender.send(message);
        ioc.poll();
    }
    state.SetItemsProcessed(delivered);
    state.counters["ns_per_receiver"] = benchmark::Counter(
        static_cast<double>(receivers) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    ioc.stop();
}

// Every receiver waiting in recv(): a send wakes each one, and each takes the shared message.
void BM_SendAndDeliverToWaitingReceivers(benchmark::State& state) {
    boost::asio::io_context ioc;
    auto sender = Channel::make_sender(std::make_shared<Channel>());
    const auto n = state.range(0);
    std::int64_t delivered = 0;
    std::vector<Channel::Receiver> receivers;
    for (int i = 0; i < n; ++i) receivers.push_back(sender.subscribe(ioc.get_executor()));
    for (auto& rx : receivers)
        boost::asio::co_spawn(ioc, [&rx, &delivered]() -> boost::asio::awaitable<void> {
            for (;;) {
                auto r = co_await rx.recv();
                if (!std::holds_alternative<std::shared_ptr<const int>>(r)) co_return;
                ++delivered;
            }
        }, boost::asio::detached);
    ioc.poll();
    send_and_serve(state, ioc, sender, n, delivered);
}
BENCHMARK(BM_SendAndDeliverToWaitingReceivers)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Every receiver parked: a send posts one handoff, which hands the message to each receiver in
// turn without waking anything, as the caster's subscribers are served.
void BM_SendAndHandToParkedReceivers(benchmark::State& state) {
    boost::asio::io_context ioc;
    auto sender = Channel::make_sender(std::make_shared<Channel>());
    const auto n = state.range(0);
    std::int64_t delivered = 0;
    const Channel::Parking parking{&delivered, [](void* count, const std::shared_ptr<const int>&) {
                                       ++*static_cast<std::int64_t*>(count);
                                       return Channel::Handoff::done;
                                   }};
    std::vector<Channel::Receiver> receivers;
    for (int i = 0; i < n; ++i) receivers.push_back(sender.subscribe(ioc.get_executor()));
    for (auto& rx : receivers) rx.async_park(parking, [](boost::system::error_code) {});
    send_and_serve(state, ioc, sender, n, delivered);
}
BENCHMARK(BM_SendAndHandToParkedReceivers)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Registry lookups of 1,000 mountpoints from several threads at once.
void BM_SubscriberCountUnderContention(benchmark::State& state) {
    static sources::SourceRegistry registry;
    static std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 1000; ++i) v.push_back("MOUNT" + std::to_string(i));
        return v;
    }();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        const auto& name = names[i++ % names.size()];
        registry.add_subscriber(name);
        benchmark::DoNotOptimize(registry.get_position(name));
        registry.remove_subscriber(name);
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_SubscriberCountUnderContention)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
