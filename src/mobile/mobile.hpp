// Gateways to upstream NTRIP casters, each reporting a fixed position by GGA sentences.
#pragma once

#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace tarnvale::mobile {

// Parses the gateway list and spawns one connection task per entry; throws when it cannot be parsed.
void start_gateways(const boost::asio::any_io_executor& executor, std::string_view list);

}  // namespace tarnvale::mobile
