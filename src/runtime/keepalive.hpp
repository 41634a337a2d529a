// TCP keep-alive: a peer that vanished without FIN or RST (power cut, lost link) is noticed by
// the kernel's probes, so its connection ends instead of holding its descriptor for good.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/ip/tcp.hpp>

namespace tarnvale::runtime {

// Probes after 60 s without traffic, then every 10 s: five unanswered probes, and the
// connection fails within two minutes of the peer's last sign of life.
inline void keep_alive(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
    namespace option = boost::asio::detail::socket_option;
    socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
    if (!ec) socket.set_option(option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(60), ec);
    if (!ec) socket.set_option(option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(10), ec);
    if (!ec) socket.set_option(option::integer<IPPROTO_TCP, TCP_KEEPCNT>(5), ec);
}

}  // namespace tarnvale::runtime
