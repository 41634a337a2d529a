// The uplink against a real broker: CPU cost of many mountpoints publishing on a 1 s cycle,
// and how many records one connection carries.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "mqtt/mqtt.hpp"
#include "mqtt/records/records.hpp"
#include "mqtt/uplink/uplink.hpp"
#include "rtcm/rtcm.hpp"
#include "sources/sources.hpp"

extern char** environ;

namespace {

using namespace tarnvale;
using namespace std::chrono_literals;
namespace net = boost::asio;

// `mosquitto -p PORT` without a config file listens on loopback only.
class LocalBroker {
public:
    LocalBroker() {
        {
            net::io_context ioc;
            net::ip::tcp::acceptor probe(ioc, {net::ip::address_v4::loopback(), 0});
            port_ = probe.local_endpoint().port();
        }
        std::string port = std::to_string(port_);
        char* argv[] = {const_cast<char*>("mosquitto"), const_cast<char*>("-p"), port.data(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&quiet, 1, 2);
        // An sbin directory may be missing from PATH.
        for (const char* program : {"mosquitto", "/usr/sbin/mosquitto"})
            if (posix_spawnp(&pid_, program, &quiet, nullptr, argv, environ) == 0) break;
        posix_spawn_file_actions_destroy(&quiet);
        for (int attempt = 0; attempt < 500 && !accepts_connections(); ++attempt) std::this_thread::sleep_for(10ms);
    }
    ~LocalBroker() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool accepts_connections() const {
        net::io_context ioc;
        net::ip::tcp::socket socket(ioc);
        boost::system::error_code ec;
        socket.connect({net::ip::address_v4::loopback(), port_}, ec);
        return !ec;
    }
    mqtt::BrokerOptions options() const {
        mqtt::BrokerOptions options;
        options.host = "127.0.0.1";
        options.port = port_;
        options.client_id = mqtt::generate_client_id();
        return options;
    }

private:
    unsigned short port_ = 0;
    pid_t pid_ = -1;
};

// The runtime of the hub: one io_context, one thread per core.
struct Runtime {
    net::io_context ioc;
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
    std::vector<std::thread> threads;
    Runtime() {
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            threads.emplace_back([this] { ioc.run(); });
    }
    ~Runtime() {
        ioc.stop();
        for (auto& t : threads) t.join();
    }
};

// A second of a typical station: its position and one MSM7 message (425 bytes of frames).
rtcm::SharedBatch station_second() {
    auto batch = std::make_shared<rtcm::FrameBatch>();
    for (const std::size_t payload : {19u, 394u}) {
        const std::size_t begin = batch->bytes.size();
        batch->bytes.resize(begin + payload + 6, 0x5A);
        batch->bytes[begin] = 0xD3;
        batch->bytes[begin + 1] = static_cast<std::uint8_t>(payload >> 8);
        batch->bytes[begin + 2] = static_cast<std::uint8_t>(payload);
        batch->bytes[begin + 3] = payload == 19 ? 0x3E : 0x43;  // 1005, 1077
        batch->bytes[begin + 4] = payload == 19 ? 0xD0 : 0x50;
        batch->ends.push_back(static_cast<std::uint32_t>(batch->bytes.size()));
    }
    return batch;
}

// Each iteration is one second of the hub: every mountpoint's station sends its second of
// frames, and every publisher sends one record. The CPU column is the whole process's CPU
// time per second of wall time.
void BM_PublishMountpointsEverySecond(benchmark::State& state) {
    LocalBroker broker;
    Runtime runtime;
    auto client = std::make_shared<mqtt::BrokerClient>(runtime.ioc.get_executor(), broker.options());
    sources::SourceRegistry registry;
    stats::HubStats stats;
    std::vector<mqtt::UplinkTasks> tasks;
    std::vector<sources::BatchSender> stations;
    for (int i = 0; i < state.range(0); ++i) {
        const auto mount = "BENCH" + std::to_string(i);
        tasks.push_back(mqtt::start_uplink(runtime.ioc.get_executor(), registry, mount,
                                           {{"bench/" + mount}, 600, 5, std::chrono::milliseconds(1000)}, client, stats));
        stations.push_back(registry.get_sender(mount));
    }
    const auto second = station_second();
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto& station : stations) station.send(second);
        next += 1s;
        std::this_thread::sleep_until(next);
    }
    state.counters["mountpoints"] = static_cast<double>(state.range(0));
    for (auto& t : tasks) {
        t.feeder.abort();
        t.publisher.abort();
    }
}
BENCHMARK(BM_PublishMountpointsEverySecond)
    ->Arg(1000)
    ->Iterations(10)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Records of a typical size handed to one connection as fast as it takes them.
void BM_RecordsThroughOneConnection(benchmark::State& state) {
    LocalBroker broker;
    Runtime runtime;
    mqtt::BrokerClient client(runtime.ioc.get_executor(), broker.options());
    mqtt::FrameQueue queue(600);
    queue.push_frames(*station_second());
    mqtt::UplinkState uplink{5, 0};
    const auto payload = std::make_shared<const std::string>(mqtt::compose_record(uplink, queue.drain_frames()));
    constexpr int records = 1000;
    const auto publish_all = [&]() -> net::awaitable<void> {
        for (int i = 0; i < records; ++i) co_await client.publish("bench/records", payload);
    };
    net::co_spawn(runtime.ioc, publish_all, net::use_future).get();  // connected and warm
    for (auto _ : state) net::co_spawn(runtime.ioc, publish_all, net::use_future).get();
    state.SetItemsProcessed(state.iterations() * records);
    state.SetBytesProcessed(state.iterations() * records * static_cast<std::int64_t>(payload->size()));
    state.counters["record_bytes"] = static_cast<double>(payload->size());
}
BENCHMARK(BM_RecordsThroughOneConnection)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
