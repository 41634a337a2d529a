#include "mqtt/uplink/uplink.hpp"

#include <cmath>
#include <limits>

#include "logging/logging.hpp"
#include "mqtt/records/records.hpp"
#include "runtime/text.hpp"
#include "runtime/use_tuple.hpp"
#include "sources/sources.hpp"

namespace tarnvale::mqtt {

namespace net = boost::asio;

namespace {

// Copies every batch of the mountpoint into the queue. A feeder that fell behind the channel
// says how much it missed and goes on with what is still there.
net::awaitable<void> feed(sources::BatchReceiver batches, std::shared_ptr<FrameQueue> queue, std::string mountpoint,
                          std::uint64_t budget, std::shared_ptr<stats::StreamStats> stream, stats::MqttStats& counters,
                          std::shared_ptr<spdlog::logger> log) {
    logging::Throttled drop_lines;
    for (;;) {
        std::optional<sources::BatchReceiver::Result> next;
        try {
            next = co_await batches.recv();
        } catch (const boost::system::system_error&) {
            co_return;  // stopped
        }
        if (const auto* batch = std::get_if<rtcm::SharedBatch>(&*next)) {
            if (const auto dropped = queue->push_frames(**batch)) {
                stream->add_dropped(stats::DropCause::mqtt, dropped);
                counters.frames_dropped.fetch_add(dropped, std::memory_order_relaxed);
                if (const auto count = drop_lines.count(dropped))
                    log->warn("MQTT uplink of mountpoint {}: {} frame(s) dropped to fit TVL_MQTT_MAX_SIZE ({} bytes) "
                              "since the last line about it",
                              logging::quoted(mountpoint), *count, budget);
            }
        } else if (const auto* skipped = std::get_if<runtime::Skipped>(&*next)) {
            log->warn("MQTT uplink of mountpoint {} fell behind and missed {} batches",
                      logging::quoted(mountpoint), skipped->count);
        } else {
            co_return;  // the channel closed
        }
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

// Every period: the queued frames become one record, published to each topic. Stopped while
// the hub closes, it publishes what the queue holds once more; stopped otherwise (its source
// left), it ends at once.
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
        if (last) {
            if (!config.hub_closing || !*config.hub_closing) co_return;
            co_await net::this_coro::reset_cancellation_state();
        }
        const auto frames = queue->drain_frames();
        log->info("Composed. Size = {}", frames.size());
        if (frames.empty()) continue;
        const auto payload = std::make_shared<const std::string>(compose_record(state, frames));
        bool size_reported = false;
        for (const auto& topic : config.topics) {
            log->info("Publishing to topic: {}", topic);
            const auto result = co_await client->publish(topic, payload);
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
