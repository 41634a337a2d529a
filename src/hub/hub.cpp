#include "hub/hub.hpp"

namespace tarnvale::hub {

Hub::Hub(settings::Env settings, unsigned io_threads)
    : settings_(std::move(settings)),
      ingestor_(registry_, stats_, settings_.max_size, settings_.use_gps_msm),
      bindings_(mqtt::parse_bindings(settings_.mqtt_nbgateway_bindings)),
      threads_(io_threads) {
    if (!settings_.mqtt_uri.empty()) broker_ = mqtt::connect_broker(threads_.executor(), settings_.mqtt_uri);
}

Hub::~Hub() {
    broker_.reset();
    threads_.stop();
}

std::optional<mqtt::UplinkTasks> Hub::start_uplink(std::string mountpoint) {
    if (!broker_) return std::nullopt;
    mqtt::UplinkConfig config{mqtt::topics_for(bindings_, mountpoint, settings_.mqtt_topic), settings_.mqtt_max_size,
                              settings_.mqtt_dev_type, mqtt::publishing_period(settings_.mqtt_interval)};
    return mqtt::start_uplink(threads_.executor(), registry_, std::move(mountpoint), std::move(config), broker_, stats_);
}

stats::HubSnapshot Hub::status() {
    const auto sources = registry_.copy_source_table();
    const auto subscribers = registry_.copy_subscriber_table();
    // A mountpoint without source or subscriber is gone, and its series with it.
    auto status = stats_.snapshot([&](std::string_view mountpoint) {
        return sources.contains(mountpoint) || subscribers.contains(mountpoint);
    });
    const auto totals = registry_.copy_subscriber_totals();
    for (auto& stream : status.mountpoints) {
        if (const auto now = subscribers.find(stream.mountpoint); now != subscribers.end()) stream.subscribers = now->second;
        if (const auto total = totals.find(stream.mountpoint); total != totals.end()) stream.subscribers_total = total->second;
    }
    status.mqtt.enabled = broker_ != nullptr;
    status.mqtt.connected = broker_ && broker_->connected();
    return status;
}

}  // namespace tarnvale::hub
