#include "hub/hub.hpp"

namespace tarnvale::hub {

Hub::Hub(settings::Env settings, unsigned io_threads)
    : settings_(std::move(settings)),
      ingestor_(registry_, settings_.max_size, settings_.use_gps_msm),
      bindings_(mqtt::parse_bindings(settings_.mqtt_nbgateway_bindings)),
      threads_(io_threads) {
    if (!settings_.mqtt_uri.empty()) broker_ = mqtt::connect_broker(threads_.executor(), settings_.mqtt_uri);
}

Hub::~Hub() {
    broker_.reset();
    threads_.stop();
}

void Hub::release(std::string_view mountpoint) {
    if (registry_.is_listed(mountpoint)) return;
    ingestor_.release(mountpoint);
    registry_.release(mountpoint);
}

std::optional<mqtt::UplinkTasks> Hub::start_uplink(std::string mountpoint) {
    if (!broker_) return std::nullopt;
    mqtt::UplinkConfig config{mqtt::topics_for(bindings_, mountpoint, settings_.mqtt_topic), settings_.mqtt_max_size,
                              settings_.mqtt_dev_type, mqtt::publishing_period(settings_.mqtt_interval)};
    return mqtt::start_uplink(threads_.executor(), registry_, std::move(mountpoint), std::move(config), broker_);
}

}  // namespace tarnvale::hub
