// Precompiled header: the heavy third-party headers most translation units use.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <spdlog/spdlog.h>
#include <fmt/format.h>
