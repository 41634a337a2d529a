#include "udp/udp.hpp"

#include <boost/asio.hpp>

#include "logging/logging.hpp"
#include "hub/hub.hpp"
#include "runtime/address.hpp"
#include "runtime/task.hpp"

namespace tarnvale::udp {

namespace {

namespace net = boost::asio;
using net::ip::udp;
using boost::system::error_code;

constexpr std::string_view mountpoint = "udp";

// A receive error concerns one datagram, but one that persists would spin: each is followed by
// this pause, and reported at most once a minute.
constexpr auto error_pause = std::chrono::milliseconds(100);

net::awaitable<void> receive_datagrams(hub::Hub& hub, std::string address, std::chrono::milliseconds bind_retry) {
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
    // The mountpoint's one source is the last sender: it changes when another sends.
    const auto stream = hub.stats().stream(mountpoint);
    std::optional<std::pair<udp::endpoint, stats::StreamStats::SourceId>> source;
    logging::Throttled receive_errors;
    for (;;) {
        auto [ec, n] = co_await socket.async_receive_from(net::buffer(buffer), sender,
                                                          net::as_tuple(net::use_awaitable));
        if (ec == net::error::operation_aborted) co_return;
        if (ec) {
            if (const auto count = receive_errors.count())
                log->warn("UDP receive failed {} times in the last minute: {}", *count, ec.message());
            net::steady_timer pause(socket.get_executor(), error_pause);
            if (auto [cancelled] = co_await pause.async_wait(net::as_tuple(net::use_awaitable)); cancelled) co_return;
            continue;
        }
        if (log->should_log(spdlog::level::debug))
            log->debug("UDP Received {} bytes from {}", n, runtime::endpoint_text(sender));
        if (!source || source->first != sender) {
            if (source) stream->remove_source(source->second);
            source.emplace(sender, stream->add_source(stats::SourceKind::udp, runtime::endpoint_text(sender),
                                                      stats::Clock::now()));
        }
        hub.ingest(mountpoint, std::span<const std::uint8_t>(buffer.data(), n));
    }
}

}  // namespace

void start_udp_receiver(hub::Hub& hub, const std::string& address, std::chrono::milliseconds bind_retry) {
    // The handles are dropped on purpose: publishing "udp" lasts as long as the hub.
    hub.start_uplink(std::string(mountpoint));
    net::co_spawn(hub.threads().executor(), receive_datagrams(hub, address, bind_retry),
                  runtime::on_task_end(logging::get("tarnvale::udp")));
}

}  // namespace tarnvale::udp
