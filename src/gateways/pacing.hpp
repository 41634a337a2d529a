// The gateways' reconnect pacing, free of sockets and timers. Private to src/gateways and its
// tests.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "gateways/gateways.hpp"

namespace tarnvale::gateways {

// The reconnect pacing: maps what a step reported to the next step, and writes the log line
// of that event.
class Pacing {
public:
    using Step = pull::Step;
    using Next = pull::Next;

    // `gateway`: its mountpoint, which error lines name with the address, as several
    // gateways may fail at once.
    Pacing(std::string gateway, std::string address, const GatewayTimes& times, std::shared_ptr<spdlog::logger> log)
        : gateway_(std::move(gateway)), address_(std::move(address)), times_(times), log_(std::move(log)) {}

    Next resume(const pull::Event& event);

private:
    std::string gateway_;
    std::string address_;
    GatewayTimes times_;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace tarnvale::gateways
