// The decisions of a gateway connection, free of sockets and timers: reading the upstream's
// reply and pacing the reconnections. Private to src/gateways (and its tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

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

}  // namespace tarnvale::gateways
