#include "udp/udp.hpp"

#include <boost/asio.hpp>

#include "main/logging.hpp"
#include "mqtt/start/start.hpp"
#include "runtime/address.hpp"
#include "runtime/runtime.hpp"
#include "sources/sources.hpp"

namespace tarnvale::udp {

namespace {

namespace net = boost::asio;
using net::ip::udp;
using boost::system::error_code;

constexpr std::string_view mountpoint = "udp";

net::awaitable<void> receive_datagrams(std::string address, std::chrono::milliseconds bind_retry) {
    auto log = logging::get("tarnvale::udp");
    udp::socket socket(co_await net::this_coro::executor);
    for (;;) {
        const auto error = co_await runtime::bind_first<udp>(address, [&](const udp::endpoint& endpoint, error_code& ec) {
            error_code ignored;
            socket.close(ignored);
            socket.open(endpoint.protocol(), ec);
            if (!ec) socket.bind(endpoint, ec);
        });
        if (error.empty()) break;
        log->error("Failed to bind to {}: {}", address, error);
        net::steady_timer pause(socket.get_executor(), bind_retry);
        if (auto [ec] = co_await pause.async_wait(net::as_tuple(net::use_awaitable)); ec) co_return;
    }
    log->info("UDP Server listening on {}", address);

    // Large enough for any IPv4 payload, so every datagram arrives whole.
    std::vector<std::uint8_t> buffer(65535);
    udp::endpoint sender;
    for (;;) {
        auto [ec, n] = co_await socket.async_receive_from(net::buffer(buffer), sender,
                                                          net::as_tuple(net::use_awaitable));
        if (ec == net::error::operation_aborted) co_return;
        if (ec) continue;  // concerns that one datagram; the socket stays usable
        if (log->should_log(spdlog::level::debug))
            log->debug("UDP Received {} bytes from {}", n, runtime::endpoint_text(sender));
        sources::ingest(mountpoint, std::span<const std::uint8_t>(buffer.data(), n));
    }
}

}  // namespace

void start_udp_receiver(const net::any_io_executor& executor, const std::string& address,
                        std::chrono::milliseconds bind_retry) {
    // The handles are dropped on purpose: publishing "udp" lasts as long as the process.
    mqtt::start_uplink(executor, std::string(mountpoint));
    net::co_spawn(executor, receive_datagrams(address, bind_retry), runtime::on_task_end(logging::get("tarnvale::udp")));
}

}  // namespace tarnvale::udp
