// A subscriber's batches forwarded, parked or awake, and every write of a connection.
#include "caster/connection.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include "runtime/text.hpp"

namespace tarnvale::caster {

namespace {

using net::experimental::make_parallel_group;
using net::experimental::wait_for_one;

constexpr std::string_view crlf = "\r\n";

}  // namespace

// Writes a response after whatever a stopped forwarder left unsent. False when the
// connection is to end.
template <typename Socket>
net::awaitable<bool> Connection<Socket>::respond(std::string_view response) {
    std::size_t written = 0;
    auto status = co_await write_unsent();
    if (status == WriteStatus::done || status == WriteStatus::failed) {
        const Bytes pieces[] = {as_bytes(response)};
        status = co_await write(pieces, written);
    }
    if (status != WriteStatus::timed_out) co_return true;  // write errors surface at the next read
    ending("write timeout");
    if (const auto line = error_line(*caster_, "stalled",
                                     fmt::format("Failed to write to socket: stalled for {} s",
                                                 runtime::seconds_text(caster_->options.write_timeout)));
        !line.empty())
        log_->error("{}", line);
    co_return false;
}

// Copies the subscription's batches to the socket until none is left: no steps then, or
// those that end the connection (lag, closed channel, stuck client, stopped).
template <typename Socket>
net::awaitable<Steps> Connection<Socket>::forward(SubscriberHold& subscriber) {
    auto& nearest = subscriber.nearest;
    for (;;) {
        if (!unsent_) {
            auto next = subscriber.subscription->receiver.try_recv();
            if (!next) co_return Steps{};
            if (const auto* skipped = std::get_if<runtime::Skipped>(&*next))
                // Its stream has a hole; ending the connection makes the client reconnect.
                co_return ending("lagged",
                                 close_with(spdlog::level::err,
                                            error_line(*caster_, "lagged",
                                                       fmt::format("Subscriber {} disconnected: channel lagged by {}", peer_,
                                                                   skipped->count))));
            if (std::holds_alternative<runtime::Closed>(*next)) {
                if (caster_->hub.closing()) co_return ending("hub stopped", session_.on_hub_close());
                co_return ending("stream ended",
                                 close_with(spdlog::level::err, fmt::format("Subscriber {} disconnected: channel closed", peer_)));
            }
            // A subscriber that lost its right gets no more of the stream.
            if (auto steps = recheck_access(); !steps.empty()) co_return steps;
            auto batch = std::get<rtcm::SharedBatch>(std::move(*next));
            if (nearest && nearest->rover.awaiting_position() && !(batch = nearest->rover.from_position(batch))) continue;
            if (!frame(*batch)) continue;
            unsent_ = std::move(batch);
            unsent_from_ = 0;
        }
        switch (co_await write_unsent()) {
            case WriteStatus::timed_out:
                ending("write timeout");
                co_return close_with(spdlog::level::err,
                                     error_line(*caster_, "subscriber stalled",
                                                fmt::format("Subscriber {} disconnected: write stalled for {} s", peer_,
                                                            runtime::seconds_text(caster_->options.write_timeout))));
            case WriteStatus::cancelled:
                co_return ending("hub stopped", close_with(spdlog::level::debug, ""));
            case WriteStatus::done:
            case WriteStatus::failed:  // a dead client is noticed by the read side
                break;
        }
    }
}

// Writes the rest of the batch being forwarded, in its chunk framing if it has one. A
// stopped forwarder leaves the rest here, so the client never sees a frame cut short by a
// change of request.
template <typename Socket>
net::awaitable<WriteStatus> Connection<Socket>::write_unsent() {
    if (!unsent_) co_return WriteStatus::done;
    const auto unsent = pieces(*unsent_);
    const auto status = co_await write(unsent, unsent_from_);
    if (status != WriteStatus::cancelled) unsent_.reset();
    co_return status;
}

// Makes the chunk head of `batch` when the response is chunked; false when there is nothing
// to write.
template <typename Socket>
bool Connection<Socket>::frame(const rtcm::FrameBatch& batch) {
    chunk_head_.clear();
    if (!chunked_) return true;
    if (batch.bytes.empty()) return false;  // an empty chunk would end the response
    fmt::format_to(std::back_inserter(chunk_head_), "{:x}\r\n", batch.bytes.size());
    return true;
}

// The last framed batch as the pieces to write; absent pieces are empty. The chunk head says
// how it was framed, also once its subscription has ended.
template <typename Socket>
std::array<Bytes, 3> Connection<Socket>::pieces(const rtcm::FrameBatch& batch) const {
    if (chunk_head_.empty()) return {Bytes{}, batch.bytes, Bytes{}};
    return {as_bytes(chunk_head_), batch.bytes, as_bytes(crlf)};
}

// A batch for this subscriber, parked between batches: its io thread hands each batch to all
// subscribers parked there in one pass, as a relay's loop would, and one that the socket takes
// whole costs no wake-up of the task and no count on the shared batch. The task goes on with
// the rest, or checks its role first after a reload.
template <typename Socket>
runtime::Broadcast<rtcm::SharedBatch>::Handoff Connection<Socket>::write_parked(void* connection, const rtcm::SharedBatch& batch) {
    using Handoff = runtime::Broadcast<rtcm::SharedBatch>::Handoff;
    auto& self = *static_cast<Connection*>(connection);
    if (self.access_changed()) return Handoff::declined;
    // A nearest rover's task looks at a base that may have stopped, or waits for its position.
    const auto& nearest = std::get<SubscriberHold>(self.held_).nearest;
    if (nearest && (batch->empty() || nearest->rover.awaiting_position())) return Handoff::declined;
    if (!self.frame(*batch)) return Handoff::done;
    std::size_t written = 0;
    // Any other error is a dead client, which the read side notices.
    if (self.write_now(self.pieces(*batch), written) != net::error::would_block) return Handoff::done;
    self.unsent_ = batch;
    self.unsent_from_ = written;
    return Handoff::unfinished;
}

// Writes `pieces` (at most three) from byte `written` on, advancing `written`, unless the
// client takes nothing for the write timeout: a stall ends the connection, a slow transfer
// does not. Shared buffers go to the socket as they are, gathered into one write; a client
// that keeps up never costs a wait.
template <typename Socket>
net::awaitable<WriteStatus> Connection<Socket>::write(std::span<const Bytes> pieces, std::size_t& written) {
    for (;;) {
        const auto ec = write_now(pieces, written);
        if (!ec) co_return WriteStatus::done;
        if (ec != net::error::would_block) co_return WriteStatus::failed;
        if (const auto status = co_await wait_writable(); status != WriteStatus::done) co_return status;
    }
}

// Writes what the socket takes now of `pieces` (at most three) from byte `written` on,
// advancing `written`: no error once all is written, would_block when the socket is full.
template <typename Socket>
boost::system::error_code Connection<Socket>::write_now(std::span<const Bytes> pieces, std::size_t& written) {
    std::size_t total = 0;
    for (const auto piece : pieces) total += piece.size();
    const auto from = written;
    boost::system::error_code ec;
    while (written < total && !ec) {
        std::array<net::const_buffer, 3> buffers;
        std::size_t skip = written, count = 0;
        for (const auto piece : pieces) {
            if (skip >= piece.size()) {
                skip -= piece.size();
                continue;
            }
            buffers.at(count++) = net::buffer(piece.data() + skip, piece.size() - skip);
            skip = 0;
        }
        // One buffer goes by send(2), which costs the kernel less than sendmsg(2).
        written += count == 1 ? socket_.write_some(buffers[0], ec) : socket_.write_some(buffers, ec);
    }
    bytes_out_ += written - from;
    return ec;
}

// Waits until the socket takes more: done, or the client took nothing for the write timeout.
// Only a stalled write holds this frame and its timer, so that the frames every write leaves
// for reuse stay small.
template <typename Socket>
net::awaitable<WriteStatus> Connection<Socket>::wait_writable() {
    net::steady_timer stalled(socket_.get_executor(), caster_->options.write_timeout);
    const auto [order, wait_ec, timer_ec] =
        co_await make_parallel_group(socket_.async_wait(net::socket_base::wait_write, net::deferred),
                                     stalled.async_wait(net::deferred))
            .async_wait(wait_for_one(), net::use_awaitable);
    if (order[0] == 1) co_return timer_ec ? WriteStatus::cancelled : WriteStatus::timed_out;
    if (wait_ec == net::error::operation_aborted) co_return WriteStatus::cancelled;
    co_return wait_ec ? WriteStatus::failed : WriteStatus::done;
}

// The loop's own members are instantiated where they are defined, through serve_connection.
template class Connection<tcp::socket>;
template class Connection<PairSocket>;

}  // namespace tarnvale::caster
