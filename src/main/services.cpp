#include "main/services.hpp"

#include "http/http.hpp"
#include "main/settings.hpp"
#include "mobile/mobile.hpp"
#include "mqtt/mqtt.hpp"
#include "mqtt/start/start.hpp"
#include "tcp/tcp.hpp"
#include "udp/udp.hpp"

namespace tarnvale::services {

boost::asio::awaitable<void> run_services(runtime::IoThreads& threads) {
    const auto& env = settings::global_env();
    const auto workers = threads.executor();
    if (!env.mqtt_uri.empty()) mqtt::connect_broker(workers, env.mqtt_uri);
    tcp::start_caster(threads, "0.0.0.0:" + env.tcp_port);
    udp::start_udp_receiver(workers, "0.0.0.0:" + env.udp_port);
    mobile::start_gateways(workers, env.mobile_gateways);
    co_await http::start_status_server("0.0.0.0:" + env.http_port);
}

}  // namespace tarnvale::services
