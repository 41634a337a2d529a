#include "main/services.hpp"

#include "caster/caster.hpp"
#include "gateways/gateways.hpp"
#include "http/http.hpp"
#include "udp/udp.hpp"

namespace tarnvale::services {

boost::asio::awaitable<void> run_services(hub::Hub& hub) {
    const auto& env = hub.settings();
    caster::start_caster(hub, "0.0.0.0:" + env.tcp_port,
                         caster::CasterOptions{.credentials = {env.auth_username, env.auth_password}});
    udp::start_udp_receiver(hub, "0.0.0.0:" + env.udp_port);
    gateways::start_gateways(hub, env.mobile_gateways);
    co_await http::start_status_server(hub, "0.0.0.0:" + env.http_port);
}

}  // namespace tarnvale::services
