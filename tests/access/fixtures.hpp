// What the access tests share: a known hash, a cheap cost, and running a coroutine to its end.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "access/access.hpp"
#include "support/programs.hpp"

namespace tarnvale::access::test {

using tarnvale::test::TempDir;

// "correct horse" hashed by the reference Argon2 tool at the lowest cost.
inline constexpr std::string_view correct_horse_hash =
    "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$4Smw+8uJE9vkMuQHTI8JCch07funn1w88/v1CwyXAOw";

// Lowest cost Argon2id takes: the checks of a test stay fast.
inline constexpr HashCost cheap{1, 8, 1};

// Runs `task` on `ioc` until it ends, for at most 10 s; returns its result.
template <typename T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
    });
    ioc.restart();
    ioc.run_for(std::chrono::seconds(10));
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("the task did not end within 10 s");
    return std::move(*result);
}

}  // namespace tarnvale::access::test
