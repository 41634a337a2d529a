#include "hub/hub.hpp"

#include "logging/logging.hpp"

namespace tarnvale::hub {

namespace {

rtcm::MessageTypes forwarded_types(const settings::Env& settings) {
    if (settings.forward_types.empty()) return rtcm::MessageTypes::default_forwarded(settings.use_gps_msm);
    auto types = rtcm::MessageTypes::parse(settings.forward_types);
    if (settings.use_gps_msm)
        logging::get("tarnvale::sources")->warn("TVL_FORWARD_TYPES is set: TVL_USE_GPS_MSM has no effect");
    return types;
}

}  // namespace

Hub::Hub(settings::Env settings, unsigned io_threads)
    : settings_(std::move(settings)),
      derived_(derive::parse_derived_mountpoints(settings_.derived_mountpoints)),
      ingestor_(registry_, settings_.max_size, forwarded_types(settings_), derived_),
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
    // The streams derived from it end with it.
    for (const auto& entry : derived_)
        if (entry.source == mountpoint && registry_.is_listed(entry.name)) {
            registry_.remove_source(entry.name);
            release(entry.name);
        }
}

std::optional<mqtt::UplinkTasks> Hub::start_uplink(std::string mountpoint) {
    if (!broker_) return std::nullopt;
    mqtt::UplinkConfig config{mqtt::topics_for(bindings_, mountpoint, settings_.mqtt_topic), settings_.mqtt_max_size,
                              settings_.mqtt_dev_type, mqtt::publishing_period(settings_.mqtt_interval)};
    return mqtt::start_uplink(threads_.executor(), registry_, std::move(mountpoint), std::move(config), broker_);
}

std::vector<std::string> Hub::derived_names() const {
    std::vector<std::string> names;
    for (const auto& entry : derived_) names.push_back(entry.name);
    return names;
}

}  // namespace tarnvale::hub
