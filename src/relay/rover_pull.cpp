#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "gateways/session.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "relay/relay.hpp"
#include "runtime/text.hpp"
#include "runtime/use_tuple.hpp"

namespace tarnvale::relay {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

struct RoverPosition {
    explicit RoverPosition(const net::any_io_executor& executor) : wake(executor, Clock::time_point::max()) {}
    std::string latest;      // the newest valid sentence, for the header of the next request
    std::string unsent;      // the newest one not yet sent upstream
    net::steady_timer wake;  // the sender waits here; a new sentence cancels the wait
};

namespace {

// At most one sentence a second goes upstream: some rovers send many more.
constexpr std::chrono::seconds gga_interval{1};
constexpr std::size_t receive_buffer_size = 10240;
// Batches a rover may fall behind its own stream: a minute of a stream of one epoch a second.
constexpr std::size_t stream_capacity = 64;

// As the hub's ingest forwards a relayed stream: as the origin filtered it, unless types are
// configured here.
rtcm::MessageTypes forwarded_types(const settings::Env& settings) {
    if (settings.forward_types.empty()) return rtcm::MessageTypes::all();
    return rtcm::MessageTypes::parse(settings.forward_types);
}

// The relay's request of `gateway`'s mountpoint, with the rover's position when it has one.
std::string pull_request(const gateways::MobileGateway& gateway, const std::string& gga) {
    auto request = gateways::build_ntrip_request(gateway);
    if (!gga.empty()) request.insert(request.size() - 2, "Ntrip-GGA: " + gga + "\r\n");
    return request;
}

// Sends the rover's newest sentence whenever there is one, no sooner than a second after the
// last. A failed write does not end the connection: reads notice a dead server. Returns only
// when cancelled.
net::awaitable<void> send_positions(gateways::UpstreamLink& link, RoverPosition& position) {
    auto next = Clock::now();
    for (;;) {
        if (!position.unsent.empty() && Clock::now() >= next) {
            const auto sentence = std::exchange(position.unsent, {}) + "\r\n";
            next = Clock::now() + gga_interval;
            if (co_await link.write(sentence) == net::error::operation_aborted) co_return;
        }
        position.wake.expires_at(position.unsent.empty() ? Clock::time_point::max() : next);
        co_await position.wake.async_wait(runtime::use_tuple);
        if (co_await runtime::cancelled()) co_return;
    }
}

// One rover's pull, until it is stopped: the pull's steps as the shared pulls take them, the
// whole frames of each read of the stream as one batch on `sender`.
net::awaitable<void> pull_for_rover(std::shared_ptr<RoverPosition> position, sources::BatchSender sender,
                                    rtcm::MessageTypes forwarded, Upstream upstream, std::string mountpoint,
                                    std::string rover, RelayTimes times, std::uint32_t seed) {
    using gateways::Step;
    namespace event = gateways::event;
    co_await net::this_coro::throw_if_cancelled(false);
    PullPacing pacing(upstream, mountpoint, times, seed, std::move(rover));
    const gateways::MobileGateway gateway{.tcp_ip = upstream.host, .tcp_port = upstream.port, .username = upstream.username,
                                          .password = upstream.password, .source_node = mountpoint, .fix = {},
                                          .tls = upstream.tls};
    gateways::UpstreamLink link(co_await net::this_coro::executor, upstream.tls);
    std::vector<std::uint8_t> buffer(receive_buffer_size);
    gateways::ReplyReader reply;
    std::span<const std::uint8_t> early_data;
    rtcm::FrameScanner scanner;
    const std::function<void(std::span<const std::uint8_t>)> deliver = [&](std::span<const std::uint8_t> bytes) {
        scanner.append(bytes);
        auto batch = std::make_shared<rtcm::FrameBatch>();
        while (const auto frame = scanner.next())
            if (forwarded.contains(rtcm::message_number(*frame))) batch->append(*frame);
        if (!batch->empty()) sender.send(std::move(batch));
    };
    const event::Failed connect_expired{net::error::make_error_code(net::error::timed_out).message()};
    const event::Failed response_expired{
        fmt::format("No response from server within {} seconds", runtime::seconds_text(times.pull.response_limit))};

    for (gateways::Next next{Step::connect};;) {
        gateways::Event event;
        switch (next.step) {
            case Step::connect:
                reply = {};
                early_data = {};
                scanner = {};  // a frame begun on the last connection never ends
                event = co_await gateways::within(times.pull.connect_limit,
                                                  gateways::open(link, upstream.host, upstream.port), connect_expired);
                break;
            case Step::authenticate: {
                const auto request = pull_request(gateway, position->latest);
                event = co_await gateways::within(
                    times.pull.response_limit, gateways::authenticate(link, request, reply, buffer, early_data),
                    response_expired);
                break;
            }
            case Step::stream: {
                if (!early_data.empty()) deliver(early_data);
                // In the stream too, for an upstream that reads no header.
                position->unsent = position->latest;
                auto deadline = Clock::now() + times.pull.no_data_limit;
                auto ended = co_await (gateways::receive(link, reply, buffer, deliver, deadline, times.pull.no_data_limit) ||
                                       gateways::watch(deadline) || send_positions(link, *position));
                if (auto* ending = std::get_if<0>(&ended))
                    event = std::move(*ending);
                else
                    event = event::Silent{};
                break;
            }
            case Step::pause: {
                link.close();
                net::steady_timer timer(co_await net::this_coro::executor, next.pause);
                co_await timer.async_wait(runtime::use_tuple);
                event = event::Paused{};
                break;
            }
        }
        if (co_await runtime::cancelled()) break;
        next = pacing.resume(gateways::masked(gateway, std::move(event)));
    }
}

}  // namespace

RoverPull::RoverPull(std::shared_ptr<RoverPosition> position, sources::BatchReceiver stream, runtime::TaskHandle task,
                     std::string log_name)
    : position_(std::move(position)), stream_(std::move(stream)), task_(std::move(task)), log_name_(std::move(log_name)) {}

RoverPull::~RoverPull() {
    task_.abort();
    logging::get("tarnvale::relay")->info("Stopped relaying {}: the rover left", log_name_);
}

void RoverPull::rover_sent(std::span<const std::uint8_t> bytes) {
    std::string sentence;
    if (!reader_.feed(bytes, &sentence)) return;
    // The position is the pull's, on its strand.
    net::post(position_->wake.get_executor(), [position = position_, sentence = std::move(sentence)] {
        position->latest = sentence;
        position->unsent = sentence;
        position->wake.cancel();
    });
}

RoverPulls::RoverPulls(hub::Hub& hub, Upstream upstream, RelayTimes times)
    : hub_(hub), upstream_(std::move(upstream)), times_(times), forwarded_(forwarded_types(hub.settings())) {}

void RoverPulls::set_names(std::set<std::string, std::less<>> names) {
    std::lock_guard lock(mutex_);
    names_ = std::move(names);
}

bool RoverPulls::needs_position(std::string_view mountpoint) const {
    std::lock_guard lock(mutex_);
    return names_.contains(mountpoint);
}

std::unique_ptr<RoverPull> RoverPulls::start(std::string_view mountpoint, std::string peer, std::string_view gga,
                                             const net::any_io_executor& executor) {
    if (!needs_position(mountpoint) || hub_.registry().fed_locally(mountpoint)) return nullptr;
    const auto channel = std::make_shared<sources::BatchChannel>(stream_capacity);
    auto sender = sources::BatchChannel::make_sender(channel);
    auto stream = sender.subscribe(executor);
    // The pull's own strand on the rover's io thread: the sender of positions shares the link.
    const auto strand = net::make_strand(executor);
    auto position = std::make_shared<RoverPosition>(strand);
    // A header that is no valid sentence is not passed on.
    if (nmea::parse_gga(gga)) position->latest = gga;
    std::uint32_t seed = 0;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(channels_, [](const auto& held) { return held.expired(); });
        channels_.push_back(channel);
        seed = random_();
    }
    auto log_name = fmt::format("{} from {} for {}", logging::escaped(mountpoint), upstream_.address(), peer);
    auto task = runtime::spawn(
        strand,
        [position, sender = std::move(sender), forwarded = forwarded_, upstream = upstream_,
         mountpoint = std::string(mountpoint), peer = std::move(peer), times = times_, seed]() mutable {
            return pull_for_rover(position, std::move(sender), forwarded, std::move(upstream), std::move(mountpoint),
                                  std::move(peer), times, seed);
        },
        logging::get("tarnvale::relay"));
    return std::unique_ptr<RoverPull>(new RoverPull(std::move(position), std::move(stream), std::move(task), std::move(log_name)));
}

void RoverPulls::close_streams() {
    std::lock_guard lock(mutex_);
    for (const auto& held : channels_)
        if (const auto channel = held.lock()) channel->close();
}

}  // namespace tarnvale::relay
