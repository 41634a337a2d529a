/*
 * Defines the two-argument start_caster with an empty body; it returns at once.
 */
#include "tcp/tcp.hpp"

namespace tarnvale::tcp {

void start_caster(const boost::asio::any_io_executor&, const std::string&) {}

}  // namespace tarnvale::tcp
