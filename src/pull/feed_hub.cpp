/*
 * Feeds a mountpoint of the hub from a remote stream and keeps that pull's state in the hub's
 * statistics. run() drives the client: begin() records each step and registers the source when
 * streaming starts, deliver() passes the data on to the hub, and resume() ends the source, notes
 * what went wrong and lets the caller's function choose what comes next.
 */
#include <optional>

#include <fmt/format.h>

#include "hub/hub.hpp"
#include "pull/pull.hpp"
#include "runtime/text.hpp"

namespace tarnvale::pull {

namespace {

// A pull whose stream is a source of a mountpoint of the hub while it lasts.
class HubFeed final : public Client {
public:
    HubFeed(hub::Hub& hub, const Target& target, std::string mount, bool relayed, Resume resume, Times times,
            Alongside alongside)
        : hub_(hub),
          request_(build_request(target)),
          peer_(target.address()),
          mount_(std::move(mount)),
          relayed_(relayed),
          resume_(std::move(resume)),
          times_(times),
          alongside_(std::move(alongside)),
          state_(hub.stats().add_gateway(mount_)) {}

    std::string request() override { return request_; }

    void begin(Step step) override {
        switch (step) {
            case Step::connect: state_->set_state(stats::GatewayState::connecting); break;
            case Step::authenticate: break;
            case Step::stream:
                state_->set_state(stats::GatewayState::connected);
                // Registered at this step and not at connect, so an attempt that fails earlier
                // never appears as a source.
                feed_.emplace(hub_.registry().add_source(mount_, stats::SourceKind::gateway, peer_, relayed_));
                break;
            case Step::pause: state_->set_state(stats::GatewayState::waiting); break;
        }
    }

    // `feed_` is dereferenced unchecked: data may come only after begin(Step::stream) and before
    // the next resume().
    void deliver(std::span<const std::uint8_t> data) override { hub_.ingest(*feed_, data); }

    Alongside alongside() override { return alongside_; }

    Next resume(const Event& event) override {
        feed_.reset();  // whatever ended, the stream did
        // Counted when a pause ends, so the first connection isn't a reconnect.
        if (std::holds_alternative<event::Paused>(event)) state_->count_reconnect();
        // An event without an error leaves the last one in place, so it can still be read after
        // the pull has recovered.
        if (const auto error = error_of(event)) state_->set_last_error(*error);
        return resume_(event);
    }

private:
    // What went wrong, by the event that ended a step; nothing when the step went well.
    std::optional<std::string> error_of(const Event& event) const {
        if (const auto* failed = std::get_if<event::Failed>(&event)) return failed->error;
        if (const auto* failed = std::get_if<event::ReadFailed>(&event)) return failed->error;
        if (std::holds_alternative<event::ServerClosed>(event)) return "connection closed by the server";
        if (std::holds_alternative<event::Silent>(event))
            return fmt::format("no data for {} seconds", runtime::seconds_text(times_.no_data_limit));
        return std::nullopt;
    }

    hub::Hub& hub_;
    const std::string request_;
    const std::string peer_;
    // Must stay declared before `state_`: members are initialized in this order, and `state_` is
    // made from this one after the parameter was moved from.
    const std::string mount_;
    const bool relayed_;
    const Resume resume_;
    const Times times_;
    const Alongside alongside_;
    const std::shared_ptr<stats::GatewayStats> state_;
    std::optional<sources::Feed> feed_;  // while streaming
};

}  // namespace

boost::asio::awaitable<void> feed_hub(hub::Hub& hub, Target target, std::string mount, bool relayed, Resume resume,
                                      Times times, Alongside alongside) {
    // Takes its request and address from `target` before the next line moves it away. The client
    // lives in the coroutine's frame until run() is done; the hub is held by reference and must
    // outlive both.
    HubFeed client(hub, target, std::move(mount), relayed, std::move(resume), times, std::move(alongside));
    co_await run(std::move(target), client, times);
}

}  // namespace tarnvale::pull
