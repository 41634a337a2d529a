#include "gateways/gateways.hpp"

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "gateways/pacing.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "runtime/task.hpp"
#include "runtime/use_tuple.hpp"

namespace tarnvale::gateways {

namespace {

namespace net = boost::asio;

std::string mount_name(std::size_t index) { return fmt::format("M{}", index); }

// Reports the position at once and then every `interval`. A failed write does not end the
// connection: reads notice a dead server. Returns only when cancelled, abandoning a write.
net::awaitable<void> send_gga(pull::UpstreamLink& link, ReportedFix fix, std::chrono::milliseconds interval,
                              spdlog::logger& log) {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
        const auto sentence = build_gga(fix, std::chrono::system_clock::now());
        const auto write_error = co_await link.write(sentence);
        if (write_error == net::error::operation_aborted) co_return;
        if (write_error) log.error("Failed to write gga.");
        timer.expires_after(interval);
        if (auto [error] = co_await timer.async_wait(runtime::use_tuple); error) co_return;
    }
}

}  // namespace

pull::Target MobileGateway::target() const {
    return {.host = tcp_ip, .port = tcp_port, .username = username, .password = password, .mountpoint = source_node,
            .tls = tls};
}

net::awaitable<void> run_gateway(hub::Hub& hub, MobileGateway gateway, std::size_t index, GatewayTimes times) {
    const auto log = logging::get("tarnvale::mobile");
    auto target = gateway.target();
    Pacing pacing(mount_name(index), target.address(), times, log);
    // Arguments held in locals: g++ 12 destroys temporaries of a co_await inside a call's arguments twice.
    pull::Resume resume = [&pacing](const pull::Event& event) { return pacing.resume(event); };
    pull::Alongside report_fix = [fix = gateway.fix, interval = times.gga_interval, log](pull::UpstreamLink& link) {
        return send_gga(link, fix, interval, *log);
    };
    auto mount = mount_name(index);
    co_await pull::feed_hub(hub, std::move(target), std::move(mount), false, std::move(resume), times.pull(),
                            std::move(report_fix));
}

void start_gateways(hub::Hub& hub, std::string_view list) {
    if (list.empty()) return;
    const auto executor = hub.threads().executor();
    auto gateways = parse_gateway_list(list);
    const auto log = logging::get("tarnvale::mobile");
    for (std::size_t i = 0; i < gateways.size(); ++i) {
        // Publishing runs for the life of the process, across reconnections: the handles are not kept.
        hub.start_uplink(mount_name(i));
        // A strand: the connection and its GGA sender share the link.
        net::co_spawn(net::make_strand(executor), run_gateway(hub, std::move(gateways[i]), i), runtime::on_task_end(log));
    }
}

}  // namespace tarnvale::gateways
