// The decisions of a gateway connection, free of sockets and timers: reading the upstream's
// reply and pacing the reconnections; and the steps of a pull, which the relay's rover pulls
// share. Private to src/gateways, the relay and their tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "gateways/gateways.hpp"

namespace tarnvale::gateways {

// Reads the upstream's reply to the request, fed in the pieces received. The status line
// decides; a header block after it (up to a blank line) is skipped; everything else, from
// the first byte that cannot begin a header line, is stream data.
class ReplyReader {
public:
    enum class State { status, head, stream, refused };

    // The longest reply head taken as such; beyond it everything is stream data.
    static constexpr std::size_t head_limit = 1024;

    // Returns the stream data within `chunk`, a view into it.
    std::span<const std::uint8_t> feed(std::span<const std::uint8_t> chunk);
    // The server closed the connection: a status line still incomplete is refused.
    void end();

    State state() const noexcept { return state_; }
    bool accepted() const noexcept { return state_ == State::head || state_ == State::stream; }
    // The error line of a refused reply, showing what the server sent.
    std::string refusal() const;

private:
    enum class Line { start, text, cr };

    State state_ = State::status;
    Line line_ = Line::text;       // in the head: where within a line we are
    std::string received_;         // the reply while undecided, for the refusal line
    std::size_t head_size_ = 0;
};

// The reconnect pacing: maps what a step reported to the next step, and writes the log line
// of that event.
class Pacing {
public:
    using Step = gateways::Step;
    using Next = gateways::Next;

    // `gateway`: its mountpoint, which error lines name with the address, as several
    // gateways may fail at once.
    Pacing(std::string gateway, std::string address, const GatewayTimes& times, std::shared_ptr<spdlog::logger> log)
        : gateway_(std::move(gateway)), address_(std::move(address)), times_(times), log_(std::move(log)) {}

    Next resume(const Event& event);

private:
    std::string gateway_;
    std::string address_;
    GatewayTimes times_;
    std::shared_ptr<spdlog::logger> log_;
};

// --- The steps of a pull, each returning the event that ended it.

// The event of `op`, or `on_expiry` when `limit` passes first (`op` is then cancelled).
boost::asio::awaitable<Event> within(std::chrono::milliseconds limit, boost::asio::awaitable<Event> op,
                                     const event::Failed& on_expiry);
// Connects the link to `host`: Connected or Failed.
boost::asio::awaitable<Event> open(UpstreamLink& link, const std::string& host, std::uint16_t port);
// Sends the request and reads until the reply's status line decides: Accepted or Failed. Stream
// bytes that arrived with the reply are left in `early_data`, a view into `buffer`.
boost::asio::awaitable<Event> authenticate(UpstreamLink& link, const std::string& request, ReplyReader& reply,
                                           std::span<std::uint8_t> buffer, std::span<const std::uint8_t>& early_data);
// Hands the stream data of every piece received to `deliver` and moves the no-data deadline
// on; returns when the server closes or a read fails.
boost::asio::awaitable<Event> receive(UpstreamLink& link, ReplyReader& reply, std::span<std::uint8_t> buffer,
                                      const std::function<void(std::span<const std::uint8_t>)>& deliver,
                                      std::chrono::steady_clock::time_point& deadline,
                                      std::chrono::milliseconds no_data_limit);
// Returns once `deadline` has passed without being moved on (or when cancelled).
boost::asio::awaitable<void> watch(const std::chrono::steady_clock::time_point& deadline);
// The event with its error's text masked, before anything shows it: the password, the
// credentials as sent and every Authorization header's value (an upstream may echo the request).
Event masked(const MobileGateway& upstream, Event event);

}  // namespace tarnvale::gateways
