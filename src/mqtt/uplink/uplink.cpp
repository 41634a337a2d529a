#include "mqtt/uplink/uplink.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/logging.hpp"
#include "mqtt/records/records.hpp"
#include "runtime/text.hpp"
#include "runtime/use_tuple.hpp"
#include "sources/sources.hpp"

namespace tarnvale::mqtt {

namespace net = boost::asio;

using namespace net::experimental::awaitable_operators;

namespace {

// How long the last record of a publisher may wait for room in the broker connection's queue.
constexpr auto last_record_wait = std::chrono::seconds(2);

// What the feeder does with each message of the mountpoint's channel.
struct Feeder {
    std::shared_ptr<FrameQueue> queue;
    std::string mountpoint;
    std::uint64_t budget;
    std::shared_ptr<stats::StreamStats> stream;
    stats::MqttStats& counters;
    std::shared_ptr<spdlog::logger> log;
    logging::Throttled drop_lines{};

    // Whether the channel goes on.
    bool take(const sources::BatchReceiver::Result& next) {
        if (const auto* batch = std::get_if<rtcm::SharedBatch>(&next)) {
            const bool closed = queue->closed();
            if (const auto dropped = queue->push_frames(**batch)) {
                stream->add_dropped(stats::DropCause::mqtt, dropped);
                counters.frames_dropped.fetch_add(dropped, std::memory_order_relaxed);
                // Frames that come after the last record are not over the budget.
                if (const auto count = drop_lines.count(dropped); count && !closed)
                    log->warn("MQTT uplink of mountpoint {}: {} frame(s) dropped to fit TVL_MQTT_MAX_SIZE ({} bytes) "
                              "since the last line about it",
                              logging::quoted(mountpoint), *count, budget);
            }
            return true;
        }
        if (const auto* skipped = std::get_if<runtime::Skipped>(&next)) {
            log->warn("MQTT uplink of mountpoint {} fell behind and missed {} batches", logging::quoted(mountpoint),
                      skipped->count);
            return true;
        }
        return false;  // the channel closed
    }
};

// Copies every batch of the mountpoint into the queue. A feeder that fell behind the channel
// says how much it missed and goes on with what is still there. Stopped (its source left), it
// first takes what the channel already holds: those frames came before the source left, so the
// publisher's last record carries them, or they are counted as dropped.
net::awaitable<void> feed(sources::BatchReceiver batches, std::shared_ptr<FrameQueue> queue, std::string mountpoint,
                          std::uint64_t budget, std::shared_ptr<stats::StreamStats> stream, stats::MqttStats& counters,
                          std::shared_ptr<spdlog::logger> log) {
    Feeder feeder{std::move(queue), std::move(mountpoint), budget, std::move(stream), counters, std::move(log)};
    for (;;) {
        std::optional<sources::BatchReceiver::Result> next;
        try {
            next = co_await batches.recv();
        } catch (const boost::system::system_error&) {
            // Stopped: at most what the channel holds, though another source may go on feeding it.
            for (std::size_t i = 0; i < sources::BatchChannel::default_capacity; ++i) {
                const auto held = batches.try_recv();
                if (!held || !feeder.take(*held)) break;
            }
            co_return;
        }
        if (!feeder.take(*next)) co_return;
    }
}

// Once the feeder has stopped, and its receiver with it, the channel may go when nothing else
// uses it: a station's uplink stops with its connection.
net::awaitable<void> feed_then_release(sources::SourceRegistry& registry, sources::BatchReceiver batches,
                                       std::shared_ptr<FrameQueue> queue, std::string mountpoint, std::uint64_t budget,
                                       std::shared_ptr<stats::StreamStats> stream, stats::MqttStats& counters,
                                       std::shared_ptr<spdlog::logger> log) {
    co_await feed(std::move(batches), std::move(queue), mountpoint, budget, std::move(stream), counters, std::move(log));
    registry.release(mountpoint);
}

// Every period: the queued frames become one record, published to each topic. Stopped (the
// hub closes or the source left), it publishes what the queue holds once more, waiting at most
// `last_record_wait` for the broker connection (else the record counts as dropped), and closes
// the queue, so that frames the feeder still finds are counted as dropped.
net::awaitable<void> publish_cycles(std::shared_ptr<FrameQueue> queue, std::string mountpoint, UplinkConfig config,
                                    std::shared_ptr<BrokerClient> client, stats::MqttStats& counters,
                                    std::shared_ptr<spdlog::logger> log) {
    co_await net::this_coro::throw_if_cancelled(false);
    net::steady_timer timer(co_await net::this_coro::executor);
    UplinkState state{config.device_type};
    for (bool last = false; !last;) {
        timer.expires_after(config.period);
        const auto [ec] = co_await timer.async_wait(runtime::use_tuple);
        last = ec || co_await runtime::cancelled();
        if (last) co_await net::this_coro::reset_cancellation_state();
        const auto frames = queue->drain_frames();
        if (last) queue->close();
        log->info("Composed. Size = {}", frames.size());
        if (frames.empty()) continue;
        const auto payload = std::make_shared<const std::string>(compose_record(state, frames));
        bool size_reported = false;
        const auto deadline = std::chrono::steady_clock::now() + last_record_wait;
        for (const auto& topic : config.topics) {
            log->info("Publishing to topic: {}", topic);
            PublishResult result;
            if (!last) {
                result = co_await client->publish(topic, payload);
            } else {
                // A broker that is away must not hold the publisher of a source that left for ever.
                timer.expires_at(deadline);
                auto outcome = co_await (client->publish(topic, payload) || timer.async_wait(net::use_awaitable));
                if (outcome.index() == 1) {
                    counters.records_dropped.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                result = std::get<0>(outcome);
            }
            auto& counter = result == PublishResult::queued ? counters.records_published : counters.records_dropped;
            if (result != PublishResult::closed) counter.fetch_add(1, std::memory_order_relaxed);
            switch (result) {
                case PublishResult::queued: break;
                case PublishResult::too_large:
                    // Sending it would cost the connection, and every other mountpoint's messages with it.
                    if (!std::exchange(size_reported, true))
                        log->error("Record of mountpoint {} not sent: {} bytes do not fit the {}-byte MQTT packet limit",
                                   logging::quoted(mountpoint), payload->size(), max_packet_size);
                    break;
                case PublishResult::invalid_topic: log->error("Failed to publish data."); break;
                case PublishResult::closed: co_return;
            }
        }
    }
}

}  // namespace

Bindings parse_bindings(std::string_view text) {
    Bindings bindings;
    for (const auto entry : runtime::split(text, ';')) {
        const auto colon = entry.find(':');
        if (colon == std::string_view::npos) continue;
        std::vector<std::string> topics;
        // What follows a second colon is ignored.
        for (const auto topic : runtime::split(runtime::split(entry.substr(colon + 1), ':').front(), ','))
            topics.emplace_back(topic);
        bindings.insert_or_assign(std::string(entry.substr(0, colon)), std::move(topics));
    }
    return bindings;
}

std::vector<std::string> topics_for(const Bindings& bindings, std::string_view mountpoint, const std::string& prefix) {
    if (const auto it = bindings.find(mountpoint); it != bindings.end()) return it->second;
    return {prefix};
}

std::size_t record_capacity(std::size_t topic_size, std::uint8_t device_type) {
    // A record grows by two hex digits a frame byte from that of no frame.
    UplinkState state{device_type};
    const auto empty_record = compose_record(state, {}).size();
    const auto fits = [&](std::size_t frame_bytes) {
        return publish_packet_size(topic_size, empty_record + 2 * frame_bytes) <= max_packet_size;
    };
    if (!fits(0)) return 0;
    std::size_t frame_bytes = (max_packet_size - empty_record) / 2;
    while (frame_bytes > 0 && !fits(frame_bytes)) --frame_bytes;  // a few steps: the packet's head
    return frame_bytes;
}

std::optional<std::string> budget_warning(const Bindings& bindings, std::string_view prefix, std::uint64_t budget,
                                          std::uint8_t device_type) {
    std::size_t longest = prefix.size();
    for (const auto& [mountpoint, topics] : bindings)
        for (const auto& topic : topics) longest = std::max(longest, topic.size());
    // The queue holds fewer than `budget` bytes.
    const auto capacity = record_capacity(longest, device_type);
    if (budget <= capacity + 1) return std::nullopt;
    return fmt::format("TVL_MQTT_MAX_SIZE {} is more than one record can carry: records of more than {} bytes of "
                       "frames do not fit the {}-byte MQTT packet limit and are not sent",
                       budget, capacity, max_packet_size);
}

std::chrono::milliseconds publishing_period(double seconds) {
    const double millis = seconds * 1000;
    if (!(millis > 0)) return std::chrono::milliseconds{0};
    using Rep = std::chrono::milliseconds::rep;
    if (millis >= static_cast<double>(std::numeric_limits<Rep>::max())) return std::chrono::milliseconds::max();
    return std::chrono::milliseconds{static_cast<Rep>(millis)};
}

UplinkTasks start_uplink(const net::any_io_executor& executor, sources::SourceRegistry& registry, std::string mountpoint,
                         UplinkConfig config, std::shared_ptr<BrokerClient> client, stats::HubStats& stats) {
    auto log = logging::get("tarnvale::mqtt::start");
    // The two tasks share the queue on one strand, so it needs no lock.
    const net::any_io_executor strand = net::make_strand(executor);
    auto queue = std::make_shared<FrameQueue>(config.budget);
    auto batches = registry.subscribe(mountpoint, strand);
    UplinkTasks tasks;
    tasks.queue = queue;
    tasks.publisher = runtime::spawn(
        strand,
        [=, &counters = stats.mqtt()]() mutable {
            return publish_cycles(queue, mountpoint, std::move(config), std::move(client), counters, log);
        },
        log);
    tasks.feeder = runtime::spawn(
        strand,
        [=, &registry, batches = std::move(batches), budget = config.budget, stream = stats.stream(mountpoint),
         &counters = stats.mqtt()]() mutable {
            return feed_then_release(registry, std::move(batches), queue, mountpoint, budget, std::move(stream), counters,
                                     log);
        },
        log);
    return tasks;
}

}  // namespace tarnvale::mqtt
