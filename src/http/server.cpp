#include "http/http.hpp"

#include <boost/asio.hpp>

namespace tarnvale::http {

// Until the server exists the start-up task waits here for good.
boost::asio::awaitable<void> start_status_server(std::string) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer forever(ex, boost::asio::steady_timer::time_point::max());
    co_await forever.async_wait(boost::asio::use_awaitable);
}

}  // namespace tarnvale::http
