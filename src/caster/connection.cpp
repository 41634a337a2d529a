#include <algorithm>
#include <mutex>
#include <span>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/logging.hpp"
#include "hub/hub.hpp"
#include "runtime/address.hpp"
#include "runtime/text.hpp"
#include "runtime/use_tuple.hpp"
#include "sources/sources.hpp"
#include "caster/session.hpp"
#include "caster/transport.hpp"

namespace tarnvale::caster {

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;

// A connection as the roster knows it, whatever its transport.
class RosterMember {
public:
    virtual void recheck_source() = 0;

protected:
    ~RosterMember() = default;
};

// The connections that are sources now. A reload must reach them though they wait on their
// sockets, not on a channel; subscribers are woken through their channels.
class SourceRoster {
public:
    void add(RosterMember* connection, const net::any_io_executor& executor) {
        std::lock_guard lock(mutex_);
        members_.emplace_back(connection, executor);
    }
    void remove(RosterMember* connection) {
        std::lock_guard lock(mutex_);
        std::erase_if(members_, [&](const auto& member) { return member.first == connection; });
    }
    // Runs `visit` on each member's own thread, where a member that is still here cannot end
    // while it runs. `roster` must outlive what is posted.
    template <typename Visit>
    static void visit_all(const std::shared_ptr<SourceRoster>& roster, Visit visit) {
        std::lock_guard lock(roster->mutex_);
        for (const auto& [connection, executor] : roster->members_)
            net::post(executor, [roster, connection, visit] {
                if (roster->contains(connection)) visit(*connection);
            });
    }

private:
    bool contains(RosterMember* connection) {
        std::lock_guard lock(mutex_);
        return std::ranges::any_of(members_, [&](const auto& member) { return member.first == connection; });
    }
    std::mutex mutex_;
    std::vector<std::pair<RosterMember*, net::any_io_executor>> members_;
};

// What every connection of one caster shares.
struct Caster {
    CasterOptions options;
    hub::Hub& hub;  // its first io thread runs the tasks not bound to a connection
    std::shared_ptr<spdlog::logger> log;
    std::shared_ptr<SourceRoster> sources = std::make_shared<SourceRoster>();
};

// One STR record per listed mountpoint that a record can carry, in name order, filled from its
// statistics; a mountpoint without them (a derived or relayed one) gets its listed position.
std::string sourcetable_response(hub::Hub& hub, bool ntrip2) {
    const auto& registry = hub.registry();
    auto status = hub.status();
    auto& known = status.mountpoints;  // in name order
    std::vector<stats::StreamSnapshot> bare;
    std::vector<std::string> listed;
    for (auto& [mountpoint, last_data] : registry.copy_source_table()) {
        const auto it = std::ranges::lower_bound(known, mountpoint, {}, &stats::StreamSnapshot::mountpoint);
        if (it != known.end() && it->mountpoint == mountpoint) {
            if (!it->position) it->position = registry.get_position(mountpoint);
        } else {
            auto& added = bare.emplace_back();
            added.mountpoint = mountpoint;
            added.position = registry.get_position(mountpoint);
        }
        listed.push_back(mountpoint);
    }
    known.insert(known.end(), std::make_move_iterator(bare.begin()), std::make_move_iterator(bare.end()));
    std::ranges::sort(known, {}, &stats::StreamSnapshot::mountpoint);
    const auto body = stats::sourcetable_body(status, std::move(listed));
    return fmt::format("{}Server: tarnvale\r\nDate: {}\r\nConnection: close\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                       ntrip2 ? "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\n" : "SOURCETABLE 200 OK\r\n", http_date(),
                       ntrip2 ? "gnss/sourcetable" : "text/plain", body.size(), body);
}

constexpr std::string_view crlf = "\r\n";

Bytes as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

Steps close_with(spdlog::level::level_enum level, std::string line) { return {step::Close{level, std::move(line)}}; }

// One accepted connection: performs the steps of its session over its transport. Lives in its
// task's coroutine frame; the reader and the forwarder are child coroutines of that task on the
// connection's io thread, so they may share members.
template <typename Transport>
class Connection : public RosterMember {
public:
    template <typename... TransportArgs>
    Connection(std::string peer, std::shared_ptr<const Caster> caster, TransportArgs&&... transport)
        : transport_(std::forward<TransportArgs>(transport)...),
          socket_(transport_.socket()),
          peer_(std::move(peer)),
          caster_(std::move(caster)),
          log_(caster_->log),
          access_seen_(caster_->hub.access_generation()),
          session_(peer_,
                   {caster_->options.request_timeout, caster_->options.source_silence, caster_->options.computed}, log_,
                   Clock::now()) {}

    net::awaitable<void> run() {
        // A client that cannot even start (a plain request on the TLS port) is no client.
        if (const auto error = co_await transport_.start(caster_->options.request_timeout)) {
            log_->debug("{} connection from {} ended before its first request: {}", Transport::name, peer_, *error);
            co_return;
        }
        log_->info("{} client connected from {}", Transport::name, peer_);
        // A source has no forwarder, so the steps of its reads are performed before anything
        // suspends: their Ingest views point into the read buffer.
        for (bool open = true; open;) {
            Steps steps;
            if (subscription_)
                steps = std::visit([](auto&& s) { return std::move(s); }, co_await (next_steps() || forward()));
            else
                steps = co_await next_steps();
            open = co_await perform(std::move(steps));
        }
        if (std::holds_alternative<role::Sourcetable>(session_.role())) caster_->hub.stats().connection_closed("sourcetable");
        for (auto& step : session_.on_end()) account(step);
        co_await transport_.end(caster_->options.write_timeout);
        log_->info("{} client disconnected from {}", Transport::name, peer_);
    }

private:
    struct Subscription {
        std::string mountpoint;
        sources::BatchReceiver receiver;
    };

    // Reads until the session has something to do: at a read, or when its deadline passes.
    net::awaitable<Steps> next_steps() {
        for (;;) {
            if (!interrupt_.empty()) co_return std::exchange(interrupt_, {});
            const auto ended = co_await transport_.wait(session_.deadline());
            if (!interrupt_.empty()) continue;
            auto received = transport_.take(ended);
            switch (received.outcome) {
                case Received::Outcome::nothing:
                    break;
                case Received::Outcome::stopped:
                    co_return close_with(spdlog::level::debug, "");
                case Received::Outcome::deadline:
                    if (auto steps = session_.on_timer(Clock::now()); !steps.empty()) co_return steps;
                    break;
                case Received::Outcome::closed:
                    co_return close_with(spdlog::level::trace, "Connection closed by client");
                case Received::Outcome::failed:
                    co_return close_with(spdlog::level::err, "Failed to read from socket: " + received.error);
                case Received::Outcome::data:
                    // A source that lost its right sends nothing more into the stream.
                    if (auto steps = recheck_access(); !steps.empty()) co_return steps;
                    if (auto steps = session_.on_read(received.bytes, Clock::now()); !steps.empty()) co_return steps;
                    break;
            }
        }
    }

    // False when the connection is to end. A Verify step is the last of its steps; the steps of
    // its outcome are performed next.
    net::awaitable<bool> perform(Steps steps) {
        for (;;) {
            step::Verify* verify = nullptr;
            for (auto& step : steps) {
                if (const auto* answer = std::get_if<step::Answer>(&step)) {
                    if (!co_await respond(answer->bytes)) co_return false;
                } else if (const auto* sourcetable = std::get_if<step::SendSourcetable>(&step)) {
                    caster_->hub.stats().connection_opened("sourcetable");
                    if (!co_await respond(sourcetable_response(caster_->hub, sourcetable->ntrip2))) co_return false;
                    log_->info("Sent the sourcetable to {}", peer_);
                    // What the client still sends is drained, so that closing does not reset the
                    // connection before the table has arrived.
                    co_await transport_.shut_send(caster_->options.write_timeout);
                } else if (const auto* close = std::get_if<step::Close>(&step)) {
                    if (!close->line.empty()) log_->log(close->level, close->line);
                    co_return false;
                } else if (const auto* refuse = std::get_if<step::Refuse>(&step)) {
                    caster_->hub.stats().count_refused(refuse->reason);
                } else if ((verify = std::get_if<step::Verify>(&step))) {
                    break;
                } else {
                    account(step);
                }
            }
            if (!verify) co_return true;
            steps = co_await check(*verify);
        }
    }

    // Checks a request's credentials off the io thread, unless its address is throttled, and
    // returns the steps of the outcome. A wrong credential counts against the address.
    net::awaitable<Steps> check(step::Verify& request) {
        auto& hub = caster_->hub;
        auto& throttle = hub.login_throttle();
        boost::system::error_code ec;
        const auto address = socket_.remote_endpoint(ec).address();
        const auto now = access::LoginThrottle::Clock::now();
        access::Outcome outcome{access::Verdict::throttled, {}};
        if (ec || !throttle.blocked(address, now)) {
            if (request.user)
                outcome = co_await hub.verifier().check(std::move(*request.user), std::move(request.password),
                                                        request.direction, std::move(request.mountpoint));
            else
                outcome = co_await hub.verifier().check_source(std::move(request.password), std::move(request.mountpoint));
            if (!ec && outcome.verdict == access::Verdict::wrong_credentials)
                if (const auto failures = throttle.record_failure(address, now))
                    log_->warn("Refusing requests from {} for {} s: {} failed logins within {} s", address.to_string(),
                               runtime::seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(throttle.options().block)), *failures,
                               runtime::seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(throttle.options().window)));
        }
        co_return session_.on_verdict(outcome, Clock::now());
    }

public:
    // A source after a reload: if its right went, the wait for its next read ends with the steps
    // that end its role.
    void recheck_source() override {
        if (auto steps = recheck_access(); !steps.empty()) {
            interrupt_ = std::move(steps);
            transport_.cancel_wait();
        }
    }

    ~Connection() { caster_->sources->remove(this); }

private:
    // After a reload of the accounts: the steps that end a role whose right went, or nothing.
    Steps recheck_access() {
        const auto generation = caster_->hub.access_generation();
        if (generation == access_seen_) return {};
        access_seen_ = generation;
        return session_.on_accounts_changed(*caster_->hub.verifier().accounts());
    }

    // The steps that change what the hub knows of the connection; none suspends.
    void account(const Step& step) {
        auto& hub = caster_->hub;
        auto& registry = hub.registry();
        if (const auto* ingest = std::get_if<step::Ingest>(&step)) {
            if (log_->should_log(spdlog::level::debug)) log_->debug("Received [{:02x}]", fmt::join(ingest->bytes, ", "));
            hub.ingest(ingest->mountpoint, ingest->bytes);
        } else if (const auto* mount = std::get_if<step::Mount>(&step)) {
            // Two stations on one mountpoint interleave their frames on every rover.
            if (const auto others = registry.add_source(mount->mountpoint, peer_); !others.empty())
                log_->warn("Mountpoint {} has more than one source: {} joins {}", mount->mountpoint, peer_,
                           fmt::join(others, ", "));
            uplink_ = hub.start_uplink(mount->mountpoint);
            caster_->sources->add(this, socket_.get_executor());
            auto stream = hub.stats().stream(mount->mountpoint);
            const auto id = stream->add_source(stats::SourceKind::caster, peer_, stats::Clock::now());
            listed_source_.emplace(std::move(stream), id);
            hub.stats().connection_opened("source");
        } else if (const auto* unmount = std::get_if<step::Unmount>(&step)) {
            caster_->sources->remove(this);
            if (listed_source_) {
                listed_source_->first->remove_source(listed_source_->second);
                listed_source_.reset();
            }
            hub.stats().connection_closed("source");
            // The publisher goes with the role: a station that reconnects leaves none behind.
            if (uplink_) {
                uplink_->feeder.abort();
                uplink_->publisher.abort();
                uplink_.reset();
            }
            registry.remove_source(unmount->mountpoint, peer_);
            hub.release(unmount->mountpoint);
        } else if (const auto* subscribe = std::get_if<step::Subscribe>(&step)) {
            subscription_.emplace(Subscription{subscribe->mountpoint, registry.subscribe(subscribe->mountpoint, socket_.get_executor())});
            registry.add_subscriber(subscribe->mountpoint);
            hub.stats().connection_opened("subscriber");
        } else if (const auto* unsubscribe = std::get_if<step::Unsubscribe>(&step)) {
            subscription_.reset();
            hub.stats().connection_closed("subscriber");
            registry.remove_subscriber(unsubscribe->mountpoint);
            hub.release(unsubscribe->mountpoint);
        }
    }

    // Writes a response after whatever a stopped forwarder left unsent. False when the
    // connection is to end.
    net::awaitable<bool> respond(std::string_view response) {
        std::size_t written = 0;
        auto status = co_await write_unsent();
        if (status == WriteStatus::done || status == WriteStatus::failed) {
            const Bytes pieces[] = {as_bytes(response)};
            status = co_await write(pieces, written);
        }
        if (status != WriteStatus::timed_out) co_return true;  // write errors surface at the next read
        log_->error("Failed to write to socket: stalled for {} s", runtime::seconds_text(caster_->options.write_timeout));
        co_return false;
    }

    bool chunked_response() const {
        const auto* subscriber = std::get_if<role::Subscriber>(&session_.role());
        return subscriber && subscriber->chunked;
    }

    // The subscriber forwarder: copies each batch of the subscription to the socket. Returns
    // only to end the connection (lag, closed channel, stuck client) or when stopped.
    net::awaitable<Steps> forward() {
        for (;;) {
            if (!unsent_) {
                auto next = co_await subscription_->receiver.recv();
                if (const auto* skipped = std::get_if<runtime::Skipped>(&next))
                    // Its stream has a hole; ending the connection makes the client reconnect.
                    co_return close_with(spdlog::level::err,
                                         fmt::format("Subscriber {} disconnected: channel lagged by {}", peer_, skipped->count));
                if (std::holds_alternative<runtime::Closed>(next)) {
                    if (caster_->hub.closing()) co_return session_.on_hub_close();
                    co_return close_with(spdlog::level::err, fmt::format("Subscriber {} disconnected: channel closed", peer_));
                }
                // A subscriber that lost its right gets no more of the stream.
                if (auto steps = recheck_access(); !steps.empty()) co_return steps;
                auto batch = std::get<rtcm::SharedBatch>(std::move(next));
                chunk_head_.clear();
                if (chunked_response()) {
                    // An empty chunk would end the response.
                    if (batch->bytes.empty()) continue;
                    fmt::format_to(std::back_inserter(chunk_head_), "{:x}\r\n", batch->bytes.size());
                }
                unsent_ = std::move(batch);
                unsent_from_ = 0;
            }
            switch (co_await write_unsent()) {
                case WriteStatus::timed_out:
                    co_return close_with(spdlog::level::err,
                                         fmt::format("Subscriber {} disconnected: write stalled for {} s", peer_,
                                                     runtime::seconds_text(caster_->options.write_timeout)));
                case WriteStatus::cancelled:
                    co_return close_with(spdlog::level::debug, "");
                case WriteStatus::done:
                case WriteStatus::failed:  // a dead client is noticed by the read side
                    break;
            }
        }
    }

    // Writes the rest of the batch being forwarded, in its chunk framing if it has one. A
    // stopped forwarder leaves the rest here, so the client never sees a frame cut short by a
    // change of request.
    net::awaitable<WriteStatus> write_unsent() {
        if (!unsent_) co_return WriteStatus::done;
        const Bytes chunked[] = {as_bytes(chunk_head_), unsent_->bytes, as_bytes(crlf)};
        const auto pieces = chunk_head_.empty() ? std::span<const Bytes>(chunked).subspan(1, 1) : chunked;
        const auto status = co_await write(pieces, unsent_from_);
        if (status != WriteStatus::cancelled) unsent_.reset();
        co_return status;
    }

    // Writes `pieces` (at most three) from byte `written` on, advancing `written`, unless the
    // client stalls for the write timeout.
    net::awaitable<WriteStatus> write(std::span<const Bytes> pieces, std::size_t& written) {
        return transport_.write(pieces, written, caster_->options.write_timeout);
    }

    Transport transport_;
    tcp::socket& socket_;  // the transport's, for the client's address and the connection's executor
    const std::string peer_;
    const std::shared_ptr<const Caster> caster_;
    const std::shared_ptr<spdlog::logger> log_;

    std::uint64_t access_seen_;  // the hub's access generation the role was last checked against
    Steps interrupt_;            // to perform instead of waiting for the next read
    Session session_;
    std::optional<Subscription> subscription_;  // while the role is a subscriber
    std::optional<mqtt::UplinkTasks> uplink_;   // while the role is a source and the uplink is on
    // While the role is a source: this connection as one of its mountpoint's sources.
    std::optional<std::pair<std::shared_ptr<stats::StreamStats>, stats::StreamStats::SourceId>> listed_source_;
    rtcm::SharedBatch unsent_;
    std::string chunk_head_;  // the size line of the unsent batch's chunk, when chunked
    std::size_t unsent_from_ = 0;
};

template <typename Transport, typename... TransportArgs>
void spawn_connection(std::string peer, std::shared_ptr<const Caster> caster, tcp::socket socket,
                      TransportArgs... transport) {
    auto executor = socket.get_executor();
    auto log = caster->log;
    net::co_spawn(
        executor,
        [peer = std::move(peer), caster = std::move(caster), socket = std::move(socket),
         ... transport = std::move(transport)]() mutable -> net::awaitable<void> {
            Connection<Transport> connection(std::move(peer), std::move(caster), std::move(socket), std::move(transport)...);
            co_await connection.run();
        },
        runtime::on_task_end(log));
}

// Serves plain connections on `address`, or TLS ones when `tls`.
net::awaitable<void> listen(std::string address, std::shared_ptr<const Caster> caster, bool tls) {
    const auto& log = caster->log;
    auto executor = co_await net::this_coro::executor;
    net::steady_timer pause(executor);
    std::optional<tcp::acceptor> acceptor;
    for (;;) {
        auto bound = co_await runtime::bind_tcp_listener(address);
        if (auto* a = std::get_if<tcp::acceptor>(&bound)) {
            acceptor.emplace(std::move(*a));
            break;
        }
        log->error("Failed to bind to {}: {}", address, std::get<std::string>(bound));
        pause.expires_after(caster->options.bind_retry);
        if (auto [stopped] = co_await pause.async_wait(runtime::use_tuple); stopped) co_return;
    }
    log->info("{} Server listening on {}", tls ? TlsTransport::name : PlainTransport::name, address);

    for (;;) {
        // The new connection's tasks all run on one io thread, so they never run at once.
        tcp::socket socket(caster->hub.threads().next_executor());
        auto [ec] = co_await acceptor->async_accept(socket, runtime::use_tuple);
        if (ec == net::error::operation_aborted) co_return;
        if (ec == net::error::connection_aborted) continue;  // the client gave up in the queue
        if (ec) {
            log->error("Failed to accept a connection: {}", ec.message());
            pause.expires_after(caster->options.accept_pause);
            if (auto [stopped] = co_await pause.async_wait(runtime::use_tuple); stopped) co_return;
            continue;
        }
        const auto remote = socket.remote_endpoint(ec);
        if (ec) continue;  // already gone
        auto peer = runtime::endpoint_text(remote);
        log->trace("TCP client connected from {}", peer);
        if (!tls)
            spawn_connection<PlainTransport>(std::move(peer), caster, std::move(socket));
        else if (auto context = caster->hub.tls_context())  // the hub's current one: reloads change it
            spawn_connection<TlsTransport>(std::move(peer), caster, std::move(socket), std::move(context));
    }
}

}  // namespace

void start_caster(hub::Hub& hub, const std::string& address, CasterOptions options, const std::string& tls_address) {
    auto caster = std::make_shared<const Caster>(Caster{std::move(options), hub, logging::get("tarnvale::caster")});
    const auto spawn_listener = [&](const std::string& on, bool tls) {
        return runtime::spawn(hub.threads().executor(), [on, caster, tls] { return listen(on, caster, tls); }, caster->log);
    };
    std::vector<runtime::TaskHandle> listeners{spawn_listener(address, false)};
    auto closed = "the caster on " + address;
    if (!tls_address.empty()) {
        listeners.push_back(spawn_listener(tls_address, true));
        closed += " and " + tls_address;
    }
    // After a reload every connection checks its right: subscribers at a batch, sources now.
    hub.on_reload([&hub, roster = caster->sources] {
        hub.registry().wake_receivers();
        SourceRoster::visit_all(roster, [](RosterMember& source) { source.recheck_source(); });
    });
    // Its subscribers end their responses (a chunked one with its last chunk) and go.
    hub.on_close([listeners, &hub, closed] {
        for (const auto& listener : listeners) listener.abort();
        hub.registry().close_channels();
        return closed;
    });
}

}  // namespace tarnvale::caster
