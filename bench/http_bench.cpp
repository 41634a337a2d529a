// GET /sources over loopback: latency with 10,000 mountpoints listed, and requests per second
// on one keep-alive connection.
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/http.hpp"
#include "hub/hub.hpp"

namespace {

using namespace tarnvale;
namespace net = boost::asio;
namespace wire = boost::beast::http;

// A registry of `mounts` listed mountpoints, every one with a position and some with subscribers.
void fill(sources::SourceRegistry& registry, int mounts) {
    for (int i = 0; i < mounts; ++i) {
        const auto name = "MOUNT" + std::to_string(i);
        registry.touch_source(name);
        registry.set_position(name, {31.5 + i * 1e-4, 121.25 - i * 1e-4, 12.5 + i});
        if (i % 3 == 0) registry.add_subscriber(name);
    }
}

// The status server on a loopback port with a hub of its own and a worker thread.
class Server {
public:
    explicit Server(int mounts) {
        fill(hub_.registry(), mounts);
        auto started = [this]() -> net::awaitable<unsigned short> {
            auto listener = co_await http::bind_listener("127.0.0.1:0");
            const auto port = listener.local_endpoint().port();
            net::co_spawn(ioc_, http::serve(std::move(listener), hub_), net::detached);
            co_return port;
        };
        port_ = net::co_spawn(ioc_, started, net::use_future).get();
    }
    ~Server() {
        ioc_.stop();
        worker_.join();
    }
    unsigned short port() const { return port_; }

private:
    // The defaults, with the one setting that has none.
    static settings::Env bench_settings() {
        settings::Env env;
        env.auth_password = "not-the-caster-password";
        return env;
    }

    hub::Hub hub_{bench_settings(), 1};
    net::io_context ioc_;
    net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
    std::thread worker_{[this] { ioc_.run(); }};
    unsigned short port_ = 0;
};

// Resident set size of this process in KiB, from /proc.
double resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
    return 0;
}

// One keep-alive connection sending GET /sources and reading each response whole.
void get_sources_on_one_connection(benchmark::State& state, const Server& server) {
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address_v4("127.0.0.1"), server.port()});
    socket.set_option(net::ip::tcp::no_delay(true));
    wire::request<wire::empty_body> request(wire::verb::get, "/sources", 11);
    boost::beast::flat_buffer buffer;
    std::size_t bytes = 0;
    const double rss_before = resident_kib();
    for (auto _ : state) {
        wire::write(socket, request);
        wire::response_parser<wire::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        wire::read(socket, buffer, parser);
        bytes += parser.get().body().size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["rss_growth_kib"] = resident_kib() - rss_before;
}

void BM_GetSources10k(benchmark::State& state) {
    static Server server(10'000);
    get_sources_on_one_connection(state, server);
}
BENCHMARK(BM_GetSources10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeepAliveRequests(benchmark::State& state) {
    static Server server(10);
    get_sources_on_one_connection(state, server);
}
BENCHMARK(BM_KeepAliveRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The listing alone, without the socket: what the 10,000-mountpoint request spends building JSON.
void BM_ListSources10k(benchmark::State& state) {
    sources::SourceRegistry registry;
    fill(registry, 10'000);
    for (auto _ : state) benchmark::DoNotOptimize(http::list_sources(registry));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListSources10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
