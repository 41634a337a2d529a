// The caster: stations upload streams and clients download them on one TCP port.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace tarnvale::tcp {

// Spawns the listener task for `address` ("0.0.0.0:2101"); it binds, retrying every 5 s.
void start_caster(const boost::asio::any_io_executor& executor, const std::string& address);

}  // namespace tarnvale::tcp
