/*
 * Starts a hub's services in sequence within one coroutine, then waits in the HTTP server until it
 * ends. The list of computed mountpoint names and the relay's result are gathered first because
 * the caster takes both over. The nearest-group task and the HTTP server each register an on_close
 * callback, which requests the stop and returns a string.
 */
#include "main/services.hpp"

#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "caster/caster.hpp"
#include "gateways/gateways.hpp"
#include "http/http.hpp"
#include "logging/logging.hpp"
#include "relay/relay.hpp"
#include "runtime/memory.hpp"
#include "runtime/task.hpp"
#include "runtime/use_tuple.hpp"
#include "udp/udp.hpp"

namespace tarnvale::services {

namespace net = boost::asio;

std::string listen_address(const settings::Env& env, std::string_view port) {
    return fmt::format("{}:{}", env.bind_address, port);
}

// Every second the nearest mountpoints' members are gathered again: the rovers read them, and
// the rovers of a base that stopped are woken to move.
void start_gathering_nearest(hub::Hub& hub) {
    if (hub.nearest_groups().empty()) return;
    auto task = runtime::spawn(
        hub.threads().executor(),
        [&hub]() -> net::awaitable<void> {
            net::steady_timer timer(co_await net::this_coro::executor);
            for (;;) {
                hub.gather_nearest();
                // The second runs from the end of a gathering, so a slow one delays the next
                // instead of overlapping it.
                timer.expires_after(std::chrono::seconds(1));
                // The wait's error comes back as a value, so a cancelled timer ends the task
                // without an exception.
                if (const auto [stopped] = co_await timer.async_wait(runtime::use_tuple); stopped) co_return;
            }
        },
        logging::get("tarnvale::tcp"));
    hub.on_close([task] {
        task.abort();
        return std::string();
    });
}

net::awaitable<void> run_services(hub::Hub& hub) {
    const auto& env = hub.settings();
    auto rover_pulls = relay::start_relay(hub, env.relay_upstream);
    // No uploads to what the hub computes or chooses.
    auto computed = hub.derived_names();
    for (const auto& group : hub.nearest_groups()) computed.push_back(group->config().name);
    start_gathering_nearest(hub);
    caster::start_caster(hub, listen_address(env, env.tcp_port),
                         caster::CasterOptions{.computed = std::move(computed), .rover_pulls = std::move(rover_pulls)},
                         env.tls_port.empty() ? std::string() : listen_address(env, env.tls_port));
    udp::start_udp_receiver(hub, listen_address(env, env.udp_port));
    gateways::start_gateways(hub, env.mobile_gateways);
    net::co_spawn(co_await net::this_coro::executor, runtime::return_free_memory_periodically(),
                  runtime::on_task_end(logging::get("tarnvale")));

    // The HTTP server ends when the hub closes: its accept is cancelled on this executor.
    const auto executor = co_await net::this_coro::executor;
    // Shared with the close callback, so the signal still exists if the hub closes after this
    // coroutine has ended.
    const auto stop = std::make_shared<net::cancellation_signal>();
    hub.on_close([executor, stop] {
        // A cancellation_signal is not thread safe, so the emit is posted to the server's executor
        // instead of running in the callback.
        net::post(executor, [stop] { stop->emit(net::cancellation_type::terminal); });
        return std::string("the HTTP server");
    });
    co_await net::co_spawn(executor, http::start_status_server(hub, listen_address(env, env.http_port)),
                           net::bind_cancellation_slot(stop->slot(), net::use_awaitable));
}

}  // namespace tarnvale::services
