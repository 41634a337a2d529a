#include "udp/udp.hpp"

namespace tarnvale::udp {

void start_udp_receiver(const boost::asio::any_io_executor&, const std::string&) {}

}  // namespace tarnvale::udp
