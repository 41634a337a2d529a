// The completion token of coroutines that take an operation's error as a value, not as an
// exception: `auto [ec, n] = co_await socket.async_read_some(buffer, use_tuple);`.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnvale::runtime {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tarnvale::runtime
