#include <boost/asio.hpp>
#include <fmt/format.h>

#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "relay/relay.hpp"
#include "runtime/text.hpp"
#include "runtime/use_tuple.hpp"

namespace tarnvale::relay {

namespace net = boost::asio;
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
// Batches a rover may fall behind its own stream: a minute of a stream of one epoch a second.
constexpr std::size_t stream_capacity = 64;

// Sends the rover's newest sentence whenever there is one, no sooner than a second after the
// last. A failed write does not end the connection: reads notice a dead server. Returns only
// when cancelled.
net::awaitable<void> send_positions(pull::UpstreamLink& link, RoverPosition& position) {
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

// One rover's pull: its request carries the rover's position, its position goes upstream while
// it streams, and the whole frames of each read of the stream go as one batch on its channel.
class ForRover final : public pull::Client {
public:
    ForRover(std::shared_ptr<RoverPosition> position, sources::BatchSender sender, rtcm::MessageTypes forwarded,
             const pull::Target& target, PullPacing pacing)
        : position_(std::move(position)),
          sender_(std::move(sender)),
          forwarded_(forwarded),
          target_(target),
          pacing_(std::move(pacing)) {}

    std::string request() override { return pull::build_request(target_, position_->latest); }

    void begin(pull::Step step) override {
        if (step == pull::Step::connect) scanner_ = {};  // a frame begun on the last connection never ends
        // In the stream too, for an upstream that reads no header.
        if (step == pull::Step::stream) position_->unsent = position_->latest;
    }

    void deliver(std::span<const std::uint8_t> bytes) override {
        scanner_.append(bytes);
        auto batch = std::make_shared<rtcm::FrameBatch>();
        while (const auto frame = scanner_.next())
            if (forwarded_.contains(rtcm::message_number(*frame))) batch->append(*frame);
        if (!batch->empty()) sender_.send(std::move(batch));
    }

    pull::Alongside alongside() override {
        return [position = position_](pull::UpstreamLink& link) { return send_positions(link, *position); };
    }

    pull::Next resume(const pull::Event& event) override { return pacing_.resume(event); }

private:
    const std::shared_ptr<RoverPosition> position_;
    const sources::BatchSender sender_;
    const rtcm::MessageTypes forwarded_;
    const pull::Target target_;
    PullPacing pacing_;
    rtcm::FrameScanner scanner_;
};

// One rover's pull, until it is stopped.
net::awaitable<void> pull_for_rover(std::shared_ptr<RoverPosition> position, sources::BatchSender sender,
                                    rtcm::MessageTypes forwarded, Upstream upstream, std::string mountpoint,
                                    std::string rover, RelayTimes times, std::uint32_t seed) {
    PullPacing pacing(upstream, mountpoint, times, seed, std::move(rover));
    const auto target = upstream.target(std::move(mountpoint));
    ForRover client(std::move(position), std::move(sender), forwarded, target, std::move(pacing));
    co_await pull::run(target, client, times.pull);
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
    : hub_(hub), upstream_(std::move(upstream)), times_(times), forwarded_(hub::forwarded_relayed(hub.settings())) {}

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
