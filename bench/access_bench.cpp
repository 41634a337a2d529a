// Costs of deciding who may connect: a reconnect storm of known clients must not cost Argon2
// checks, and a failed login must cost the throttle little.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "access/access.hpp"

namespace {

using namespace tarnvale;
namespace net = boost::asio;

// One Argon2id check at the cost `hash-password` writes: what each unknown credential costs.
void BM_Argon2idCheck(benchmark::State& state) {
    const auto hash = access::hash_password("battery staple");
    for (auto _ : state) benchmark::DoNotOptimize(access::verify_password("battery staple", hash));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Argon2idCheck)->Unit(benchmark::kMillisecond);

// A storm of 5,000 download requests with credentials verified before: each is a keyed hash and
// a table lookup on the caller's thread, no Argon2 check.
void BM_StormOfRememberedCredentials(benchmark::State& state) {
    const auto hash = access::hash_password("battery staple");
    access::Verifier verifier(std::make_shared<const access::Accounts>(
        access::Accounts::parse("rover:" + hash + "::*\n", {"admin", "settings secret"})));
    net::io_context ioc;
    const auto storm = [&](int clients) {
        for (int i = 0; i < clients; ++i)
            net::co_spawn(ioc, verifier.check("rover", "battery staple", access::Direction::download, "MOUNT"),
                          net::detached);
        ioc.restart();
        ioc.run();
    };
    storm(1);
    const auto checks = verifier.argon2_checks();
    for (auto _ : state) storm(5000);
    if (verifier.argon2_checks() != checks) state.SkipWithError("a remembered credential cost an Argon2 check");
    state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_StormOfRememberedCredentials)->Unit(benchmark::kMillisecond);

// Failed logins from 100,000 addresses in a table of 10,000.
void BM_ThrottleFailuresFromManyAddresses(benchmark::State& state) {
    access::LoginThrottle throttle;
    std::uint32_t n = 0;
    const auto now = access::LoginThrottle::Clock::now();
    for (auto _ : state) {
        const auto address = net::ip::make_address_v4(0x0A000000 + n++ % 100'000);
        benchmark::DoNotOptimize(throttle.blocked(address, now));
        benchmark::DoNotOptimize(throttle.record_failure(address, now));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThrottleFailuresFromManyAddresses);

}  // namespace

BENCHMARK_MAIN();
