#include "udp/udp.hpp"

#include <algorithm>

#include <boost/asio.hpp>
#include <fmt/ranges.h>

#include "access/access.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "runtime/address.hpp"
#include "runtime/task.hpp"
#include "runtime/use_tuple.hpp"

namespace tarnvale::udp {

namespace {

namespace net = boost::asio;
using net::ip::udp;
using boost::system::error_code;

constexpr std::string_view mountpoint = "udp";

// A receive error concerns one datagram, but one that persists would spin: each is followed by
// this pause, and reported at most once a minute.
constexpr auto error_pause = std::chrono::milliseconds(100);

// Each sender is a source of the mountpoint, so that two senders are never interleaved (the
// registry forwards one at a time). A sender unheard for this long is forgotten, and so is the
// one heard least recently when a new one would make more than max_senders.
constexpr auto sender_silence = std::chrono::seconds(60);
constexpr std::size_t max_senders = 16;

struct Sender {
    udp::endpoint endpoint;
    sources::Feed feed;
    std::chrono::steady_clock::time_point heard;
};

// The source of `sender`, added (with the caster's WARN line when others feed the mountpoint).
sources::Feed& source_of(hub::Hub& hub, std::vector<Sender>& senders, const udp::endpoint& sender,
                         access::WarnLimiter& standby_warnings, spdlog::logger& log) {
    const auto now = std::chrono::steady_clock::now();
    if (const auto known = std::ranges::find(senders, sender, &Sender::endpoint); known != senders.end()) {
        known->heard = now;
        return known->feed;
    }
    std::erase_if(senders, [&](const Sender& s) { return now - s.heard >= sender_silence; });
    if (senders.size() >= max_senders) senders.erase(std::ranges::min_element(senders, {}, &Sender::heard));
    const auto peer = runtime::endpoint_text(sender);
    auto& added = senders.emplace_back(sender, hub.registry().add_source(mountpoint, stats::SourceKind::udp, peer), now);
    if (const auto others = added.feed.others(); !others.empty() && standby_warnings.should_warn(sender.address(), now))
        log.warn("Mountpoint {} has more than one source: {} joins {}", mountpoint, peer, fmt::join(others, ", "));
    return added.feed;
}

net::awaitable<void> receive_datagrams(hub::Hub& hub, std::string address, std::chrono::milliseconds bind_retry) {
    auto log = logging::get("tarnvale::udp");
    udp::socket socket(co_await net::this_coro::executor);
    for (;;) {
        const auto error = co_await runtime::bind_first<udp>(address, [&](const udp::endpoint& endpoint, error_code& ec) {
            error_code ignored;
            socket.close(ignored);
            socket.open(endpoint.protocol(), ec);
            if (!ec) runtime::accept_both_families(socket, endpoint, ec);
            if (!ec) socket.bind(endpoint, ec);
        });
        if (error.empty()) break;
        log->error("Failed to bind to {}: {}", address, error);
        hub.stats().listener_retrying("udp", address, error);
        net::steady_timer pause(socket.get_executor(), bind_retry);
        if (auto [ec] = co_await pause.async_wait(runtime::use_tuple); ec) co_return;
    }
    log->info("UDP Server listening on {}", address);
    hub.stats().listener_listening("udp", address);

    // Large enough for any IPv4 payload, so every datagram arrives whole.
    std::vector<std::uint8_t> buffer(65535);
    udp::endpoint sender;
    std::vector<Sender> senders;
    access::WarnLimiter standby_warnings;
    logging::Throttled receive_errors;
    std::uint64_t refused = 0;
    access::WarnLimiter refused_warnings;  // one line per sender and minute
    for (;;) {
        auto [ec, n] = co_await socket.async_receive_from(net::buffer(buffer), sender,
                                                          runtime::use_tuple);
        if (ec == net::error::operation_aborted) co_return;
        if (ec) {
            if (const auto count = receive_errors.count())
                log->warn("UDP receive failed {} times in the last minute: {}", *count, ec.message());
            net::steady_timer pause(socket.get_executor(), error_pause);
            if (auto [cancelled] = co_await pause.async_wait(runtime::use_tuple); cancelled) co_return;
            continue;
        }
        if (!hub.udp_sender_allowed(sender.address())) {
            ++refused;
            if (refused_warnings.should_warn(sender.address(), std::chrono::steady_clock::now()))
                log->warn("UDP datagrams from {} dropped: the sender is not in TVL_UDP_ALLOW ({} dropped in all)",
                          sender.address().to_string(), refused);
            continue;
        }
        if (log->should_log(spdlog::level::debug))
            log->debug("UDP Received {} bytes from {}", n, runtime::endpoint_text(sender));
        hub.ingest(source_of(hub, senders, sender, standby_warnings, *log), std::span<const std::uint8_t>(buffer.data(), n));
    }
}

}  // namespace

void start_udp_receiver(hub::Hub& hub, const std::string& address, std::chrono::milliseconds bind_retry) {
    // The handles are dropped on purpose: publishing "udp" lasts as long as the hub.
    hub.start_uplink(std::string(mountpoint));
    auto receiver = runtime::spawn(
        hub.threads().executor(), [&hub, address, bind_retry] { return receive_datagrams(hub, address, bind_retry); },
        logging::get("tarnvale::udp"));
    hub.on_close([receiver] {
        receiver.abort();
        return std::string("the UDP receiver");
    });
}

}  // namespace tarnvale::udp
