/*
 * Decides what a gateway does after each event of its pull, and logs it. Connected leads to
 * authenticate, Accepted to stream, and an event that ends the attempt or the stream leads to a
 * pause, after which Paused starts over with connect.
 */
#include "gateways/pacing.hpp"

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "runtime/text.hpp"

namespace tarnvale::gateways {

namespace {

namespace event = pull::event;

// Merges the lambdas into one visitor, whose overloads std::visit picks from by event type. An
// event type that no lambda takes does not compile.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 14 deduces no aggregate's arguments by itself

}  // namespace

Pacing::Next Pacing::resume(const pull::Event& event) {
    // By default a failed attempt waits 5000 ms and an ended stream 1000 ms, so an upstream that
    // refuses is asked less often than one that dropped a working stream.
    const Next after_failure{Step::pause, times_.retry_after_failure};
    const Next after_stream{Step::pause, times_.retry_after_stream};
    return std::visit(
        Overloaded{
            [&](const event::Failed& e) {
                log_->error("{} (gateway {} at {})", e.error, gateway_, address_);
                return after_failure;
            },
            [&](const event::Connected&) {
                log_->info("Connected to Mobile RTK Server {}", address_);
                return Next{Step::authenticate};
            },
            [&](const event::Accepted&) {
                log_->info("Authentication success");
                return Next{Step::stream};
            },
            [&](const event::ServerClosed&) {
                log_->info("Connection closed by the Mobile RTK Server.");
                return after_stream;
            },
            [&](const event::ReadFailed& e) {
                log_->error("Failed to read from the Mobile RTK Server: {} (gateway {} at {})", e.error, gateway_, address_);
                return after_stream;
            },
            [&](const event::Silent&) {
                log_->error("No frame received for {} seconds. Closing connection. (gateway {} at {})",
                            runtime::seconds_text(times_.no_data_limit), gateway_, address_);
                return after_stream;
            },
            [&](const event::Paused&) { return Next{Step::connect}; },
        },
        event);
}

}  // namespace tarnvale::gateways
