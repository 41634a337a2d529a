#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/logging.hpp"
#include "hub/hub.hpp"
#include "relay/relay.hpp"
#include "runtime/address.hpp"
#include "runtime/keepalive.hpp"
#include "runtime/text.hpp"
#include "runtime/use_tuple.hpp"
#include "sources/sources.hpp"
#include "caster/nearest_rover.hpp"
#include "caster/session.hpp"
#include "usage/usage.hpp"

namespace tarnvale::caster {

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using net::experimental::make_parallel_group;
using net::experimental::wait_for_one;
using namespace net::experimental::awaitable_operators;
using Bytes = std::span<const std::uint8_t>;

// The connections that are sources now. A reload must reach them though they wait on their
// sockets, not on a channel; subscribers are woken through their channels.
class SourceRoster {
public:
    struct Member {
        void* connection;
        net::any_io_executor executor;
        void (*recheck)(void* connection);
    };
    void add(Member member) {
        std::lock_guard lock(mutex_);
        members_.push_back(std::move(member));
    }
    void remove(const void* connection) {
        std::lock_guard lock(mutex_);
        std::erase_if(members_, [&](const Member& member) { return member.connection == connection; });
    }
    // Has each member check its right again, on its own thread, where a member that is still
    // here cannot end while it does. `roster` must outlive what is posted.
    static void recheck_all(const std::shared_ptr<SourceRoster>& roster) {
        std::lock_guard lock(roster->mutex_);
        for (const auto& member : roster->members_)
            net::post(member.executor, [roster, connection = member.connection, recheck = member.recheck] {
                if (roster->contains(connection)) recheck(connection);
            });
    }

private:
    bool contains(const void* connection) {
        std::lock_guard lock(mutex_);
        return std::ranges::any_of(members_, [&](const Member& member) { return member.connection == connection; });
    }
    std::mutex mutex_;
    std::vector<Member> members_;
};

// When a ban ends, as the wall clock tells it, for log lines: "2026-12-17T23:40:00Z".
std::string until_text(access::AutoBans::Clock::time_point until) {
    const auto wall = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                             until - access::AutoBans::Clock::now());
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(wall));
}

// Lines about errors clients cause, at most one a second for each cause (an error's text, say),
// so that no client can make the log grow faster; each due line carries the count of those left
// out. At most 64 causes are told apart; further ones are counted under the last. Connections on
// every io thread count here.
class ErrorLines {
public:
    // `line` when one is due for `cause`, else empty.
    std::string due(std::string_view cause, std::string line) {
        std::optional<std::uint64_t> counted;
        {
            std::lock_guard lock(mutex_);
            auto it = std::ranges::find(causes_, cause, &Cause::first);
            if (it == causes_.end()) {
                if (causes_.size() < max_causes)
                    it = causes_.insert(causes_.end(), {std::string(cause), logging::Throttled(std::chrono::seconds(1))});
                else
                    it = causes_.end() - 1;
            }
            counted = it->second.count();
        }
        if (!counted) return {};
        if (*counted > 1) line += fmt::format("; {} more since the last such line", *counted - 1);
        return line;
    }

private:
    static constexpr std::size_t max_causes = 64;
    using Cause = std::pair<std::string, logging::Throttled>;
    std::mutex mutex_;
    std::vector<Cause> causes_;
};

// What every connection of one caster shares.
struct Caster {
    CasterOptions options;
    hub::Hub& hub;  // its first io thread runs the tasks not bound to a connection
    std::shared_ptr<spdlog::logger> log;
    std::shared_ptr<SourceRoster> sources = std::make_shared<SourceRoster>();
    std::shared_ptr<ErrorLines> error_lines = std::make_shared<ErrorLines>();
    // Connections held now: in all (under ""), by address, and by account.
    mutable access::Tally connections;
    mutable access::Tally addresses;
    mutable access::Tally accounts;
};

std::string error_line(const Caster& caster, std::string_view cause, std::string line) {
    return caster.error_lines->due(cause, std::move(line));
}

// The address of a peer's "address:port" text: a TLS connection's socket is one of a pair.
std::optional<net::ip::address> address_of(std::string_view peer) {
    boost::system::error_code ec;
    const auto address = net::ip::make_address(peer.substr(0, peer.rfind(':')), ec);
    if (ec) return std::nullopt;
    return address;
}

// Counts a refusal, and bans an address refused too often for a while, with one line. A caster
// that is full or busy refuses through no fault of the client: that counts against no one.
void count_refusal(const Caster& caster, std::string_view reason, const std::optional<net::ip::address>& address) {
    caster.hub.stats().count_refused(reason);
    if (!address || reason == refusal::full || reason == refusal::busy) return;
    if (const auto ban = caster.hub.auto_bans().record_refusal(*address, access::AutoBans::Clock::now()))
        caster.log->warn("Banning {} until {}: refused more than {} times within {} s", address->to_string(),
                         until_text(ban->until), caster.hub.auto_bans().options().refusals,
                         std::chrono::duration_cast<std::chrono::seconds>(caster.hub.auto_bans().options().refusal_window).count());
}

// The hub's shared sourcetable body behind the head of the client's protocol.
std::string sourcetable_response(hub::Hub& hub, bool ntrip2) {
    const auto body = hub.sourcetable();
    return fmt::format("{}Server: tarnvale\r\nDate: {}\r\nConnection: close\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                       ntrip2 ? "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\n" : "SOURCETABLE 200 OK\r\n", http_date(),
                       ntrip2 ? "gnss/sourcetable" : "text/plain", body->size(), *body);
}

constexpr std::string_view crlf = "\r\n";

Bytes as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// One read's bytes. Connections wait until their socket is readable and then read into this
// buffer without suspending, so an idle connection holds no buffer of its own. Valid only
// until the reading coroutine next suspends. A read becomes one batch and every subscriber
// one write per batch: under a fast stream 64 KiB reads halve the writes against 10 KiB.
std::span<std::uint8_t> read_buffer() {
    thread_local std::array<std::uint8_t, 64 * 1024> buffer;
    return buffer;
}

Steps close_with(spdlog::level::level_enum level, std::string line) { return {step::Close{level, std::move(line)}}; }

enum class WriteStatus { done, failed, timed_out, cancelled };

// One accepted connection: performs the steps of its session. Lives in the frame of its task
// (serve), on the connection's io thread. Nothing races as a coroutine of its own: a subscriber
// parks on its receiver, which hands it batches (hand_off) and wakes it only when it must act, and
// which a plain watch on the socket also wakes; other roles await their socket and deadline as
// plain operations in one parallel group. An idle subscriber holds its task's frames, that of
// next_steps and two pending operations.
//
// `Socket` is a TCP socket, or one end of a socket pair whose other end a TLS connection's relay
// holds (see serve_tls).
template <typename Socket>
class Connection {
    static constexpr bool tcp_socket = std::is_same_v<Socket, tcp::socket>;
    static constexpr std::string_view transport = tcp_socket ? "TCP" : "TLS";

public:
    // The connection's task, in one frame with the connection: each frame a subscriber parks in
    // costs memory.
    static net::awaitable<void> serve(Socket socket, std::string peer, std::shared_ptr<const Caster> caster) {
        Connection connection(std::move(socket), std::move(peer), std::move(caster));
        // The steps of a read are performed before anything suspends: their Ingest views point
        // into the read buffer.
        for (bool open = connection.start(); open;) open = co_await connection.perform(co_await connection.next_steps());
        connection.end();
    }

private:
    Connection(Socket socket, std::string peer, std::shared_ptr<const Caster> caster)
        : caster_(std::move(caster)),
          access_seen_(caster_->hub.access_generation()),
          socket_(std::move(socket)),
          peer_(std::move(peer)),
          log_(caster_->log),
          session_(peer_,
                   {caster_->options.request_timeout, caster_->options.source_silence, caster_->options.computed}, log_,
                   Clock::now()),
          read_timer_(socket_.get_executor()) {}

    // False when the socket cannot be set up.
    bool start() {
        log_->info("{} client connected from {}", transport, peer_);
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
        if constexpr (tcp_socket) {
            // A batch must leave at once, not wait for the ACK of the one before it.
            if (!ec) socket_.set_option(tcp::no_delay(true), ec);
            if (!ec) runtime::keep_alive(socket_, ec);
        }
        return !ec;
    }

    void end() {
        if (std::holds_alternative<role::Sourcetable>(session_.role())) caster_->hub.stats().connection_closed("sourcetable");
        account_hold_.reset();  // before the counts show the connection gone
        for (auto& step : session_.on_end()) account(step);
        usage_end();
        log_->info("{} client disconnected from {}", transport, peer_);
    }

    struct Subscription {
        sources::BatchReceiver receiver;
        std::string mountpoint;
        // Set by the watch on the socket, which wakes the receiver's wait: a subscriber waits for
        // one thing. Shared with the watch's handler, which may run after the connection is gone.
        std::shared_ptr<bool> readable = std::make_shared<bool>(false);
        bool watching = false;
    };

    // Waits until the session has something to do: at a read, when its deadline passes, or (as
    // a subscriber) when forwarding ends the connection. A subscriber stays parked while its
    // batches are written as they come; the socket's readiness is watched by a plain handler that
    // wakes the receiver, armed once and again only after each read. It has no deadline unless a
    // new request has begun; then, as its role is about to change, it waits for that request's
    // reads or deadline only. All waits are inline: every coroutine frame a subscriber parks in
    // costs memory.
    net::awaitable<Steps> next_steps() {
        for (;;) {
            if (!interrupt_.empty()) co_return std::exchange(interrupt_, {});
            Steps steps;
            if (nearest_) {
                steps = co_await steer();
                if (!steps.empty()) co_return steps;
            }
            auto deadline = session_.deadline();
            if (subscription_ && deadline == Clock::time_point::max()) {
                auto& subscription = *subscription_;
                if (*subscription.readable) {
                    *subscription.readable = false;
                    subscription.watching = false;
                    if (steps = read({}); !steps.empty()) co_return steps;
                }
                if (!subscription.watching) watch(subscription);
                if (steps = co_await forward(); !steps.empty()) co_return steps;
                if (nearest_) wake_for_decision(subscription);
                const auto [ec] =
                    co_await subscription.receiver.async_park({this, &Connection::hand_off}, runtime::use_tuple);
                if (ec) co_return ending("hub stopped", close_with(spdlog::level::debug, ""));
                continue;
            }
            // A nearest rover without a base waits for its position or its next decision.
            if (nearest_ && !subscription_) deadline = std::min(deadline, nearest_->rover.next_decision());
            read_timer_.expires_at(deadline);
            const auto [order, read_ec, timer_ec] =
                co_await make_parallel_group(socket_.async_wait(net::socket_base::wait_read, net::deferred),
                                             read_timer_.async_wait(net::deferred))
                    .async_wait(wait_for_one(), net::use_awaitable);
            const auto ec = order[0] == 0 ? read_ec : timer_ec;
            if (!interrupt_.empty()) continue;
            if (ec == net::error::operation_aborted) co_return ending("hub stopped", close_with(spdlog::level::debug, ""));
            if (order[0] == 0) {
                steps = read(ec);
            } else {
                steps = session_.on_timer(Clock::now());
                if (session_.closed())
                    ending(std::holds_alternative<role::Source>(session_.role()) ? "silent source" : "request timeout");
            }
            if (!steps.empty()) co_return steps;
        }
    }

    // The handler may run after the connection is gone: it holds only what it sets and wakes.
    void watch(Subscription& subscription) {
        subscription.watching = true;
        socket_.async_wait(net::socket_base::wait_read,
                           [readable = subscription.readable, wake = subscription.receiver.wake_handle()](
                               boost::system::error_code) {
                               *readable = true;
                               wake();
                           });
    }

    // One read of a readable socket, without suspending.
    Steps read(boost::system::error_code ec) {
        const auto buffer = read_buffer();
        std::size_t n = 0;
        if (!ec) n = socket_.read_some(net::buffer(buffer.data(), buffer.size()), ec);
        bytes_in_ += n;
        if (ec == net::error::would_block) return {};
        if (ec == net::error::eof) return ending("client closed", close_with(spdlog::level::trace, "Connection closed by client"));
        if (ec) {
            const auto error = ec.message();
            return ending("read error",
                          close_with(spdlog::level::err,
                                     error_line(*caster_, error, fmt::format("Failed to read from socket: {} (from {})", error, peer_))));
        }
        // A source that lost its right sends nothing more into the stream.
        if (auto steps = recheck_access(); !steps.empty()) return steps;
        if (rover_pull_) rover_pull_->rover_sent(buffer.first(n));
        if (nearest_) nearest_->rover.feed(buffer.first(n));
        return session_.on_read(buffer.first(n), Clock::now());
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
                    usage_begin("sourcetable", {});
                    if (!co_await respond(sourcetable_response(caster_->hub, sourcetable->ntrip2))) co_return false;
                    log_->info("Sent the sourcetable to {}", peer_);
                    // What the client still sends is drained, so that closing does not reset the
                    // connection before the table has arrived.
                    boost::system::error_code ec;
                    socket_.shutdown(net::socket_base::shutdown_send, ec);
                } else if (const auto* close = std::get_if<step::Close>(&step)) {
                    if (!close->line.empty()) log_->log(close->level, close->line);
                    co_return false;
                } else if (const auto* refuse = std::get_if<step::Refuse>(&step)) {
                    count_refusal(*caster_, refuse->reason, address_of(peer_));
                    usage_refused(refuse->reason);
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
        const auto peer_address = address_of(peer_);
        const bool ec = !peer_address;
        const auto address = peer_address.value_or(net::ip::address());
        const auto now = access::LoginThrottle::Clock::now();
        const auto direction = request.direction;
        access::Outcome outcome{access::Verdict::throttled, {}};
        if (ec || !throttle.blocked(address, now)) {
            if (request.user)
                outcome = co_await hub.verifier().check(std::move(*request.user), std::move(request.password),
                                                        request.direction, std::move(request.mountpoint));
            else
                outcome = co_await hub.verifier().check_source(std::move(request.password), std::move(request.mountpoint));
            const auto seconds = [](auto duration) {
                return runtime::seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
            };
            if (!ec && outcome.verdict == access::Verdict::wrong_credentials)
                if (const auto failures = throttle.record_failure(address, now))
                    log_->warn("Refusing requests from {} for {} s: {} failed logins within {} s", address.to_string(),
                               seconds(throttle.options().block), *failures, seconds(throttle.options().window));
        }
        if (outcome.verdict == access::Verdict::accepted) outcome.verdict = admit(outcome.account, direction, peer_address);
        co_return session_.on_verdict(outcome, Clock::now());
    }

    // Whether an account whose credentials passed may take the role now: not after its last
    // day, not beyond its connections, not an upload from an address banned from uploading. A
    // connection keeps its place when it changes role under the same account.
    access::Verdict admit(const std::string& account, access::Direction direction,
                          const std::optional<net::ip::address>& address) {
        auto& hub = caster_->hub;
        if (direction == access::Direction::upload && address &&
            !hub.auto_bans().may_upload(*address, access::AutoBans::Clock::now()))
            return access::Verdict::banned;
        const auto accounts = hub.verifier().accounts();
        const auto* found = accounts->find(account);
        if (!found) return access::Verdict::accepted;  // the settings' account has no limits
        if (found->expired(std::chrono::system_clock::now())) return access::Verdict::expired;
        if (account_hold_ && account_hold_->key() == account) return access::Verdict::accepted;
        if (!found->max_connections) {
            account_hold_.reset();
            return access::Verdict::accepted;
        }
        auto hold = caster_->accounts.try_hold(account, *found->max_connections);
        if (!hold) return access::Verdict::limit;
        account_hold_ = std::move(hold);
        return access::Verdict::accepted;
    }

public:
    ~Connection() { caster_->sources->remove(this); }

private:
    // A source after a reload: if its right went, the wait for its next read ends with the steps
    // that end its role.
    void recheck_source() {
        if (auto steps = recheck_access(); !steps.empty()) {
            interrupt_ = std::move(steps);
            read_timer_.cancel();
        }
    }

    // After a reload of the accounts: the steps that end a role whose right went, or nothing.
    Steps recheck_access() {
        if (!access_changed()) return {};
        access_seen_ = caster_->hub.access_generation();
        return ending("right revoked", session_.on_accounts_changed(*caster_->hub.verifier().accounts()));
    }

    // Whether the accounts were reloaded since the role was last checked against them.
    bool access_changed() const { return access_seen_ != caster_->hub.access_generation(); }

    // Notes why the connection ends, unless something said so before.
    void ending(std::string_view why) {
        if (ended_.empty()) ended_ = why;
    }
    // The same when `steps` are not empty; returns them.
    Steps ending(std::string_view why, Steps steps) {
        if (!steps.empty()) ending(why);
        return steps;
    }

    // --- The usage record: a line for each role taken, written when it ends, and for each refusal.

    struct UsageRole {
        std::int64_t start_ms;
        std::string_view role;
        std::string mountpoint;
        std::string account;
        RequestFacts request;
        std::uint64_t bytes_in, bytes_out;  // the connection's counts when it began
    };

    void usage_begin(std::string_view role, std::string mountpoint) {
        if (!caster_->hub.usage_log()) return;
        usage_end("new request");
        std::string account;
        if (const auto* source = std::get_if<role::Source>(&session_.role()))
            account = source->grant.account;
        else if (const auto* subscriber = std::get_if<role::Subscriber>(&session_.role()))
            account = subscriber->grant.account;
        usage_role_.emplace(UsageRole{usage::now_ms(), role, std::move(mountpoint), std::move(account),
                                      session_.last_request(), bytes_in_, bytes_out_});
    }

    // Writes the record of the role held, which ends for `why`, or why the connection ends.
    void usage_end(std::string_view why = {}) {
        if (!usage_role_) return;
        if (why.empty()) why = ended_.empty() ? std::string_view("closed") : ended_;
        auto& held = *usage_role_;
        caster_->hub.usage_log()->write(usage_record(held.start_ms, held.role, std::move(held.mountpoint),
                                                     std::move(held.account), held.request, bytes_in_ - held.bytes_in,
                                                     bytes_out_ - held.bytes_out, why));
        usage_role_.reset();
    }

    void usage_refused(std::string_view reason) {
        if (!caster_->hub.usage_log()) return;
        const auto& request = session_.last_request();
        const auto now = usage::now_ms();
        auto record = usage_record(now, "refused", request.mountpoint, request.user, request, 0, 0, reason);
        record.end_ms = now;
        caster_->hub.usage_log()->write(std::move(record));
    }

    usage::Record usage_record(std::int64_t start_ms, std::string_view role, std::string mountpoint, std::string account,
                               const RequestFacts& request, std::uint64_t bytes_in, std::uint64_t bytes_out,
                               std::string_view ended) const {
        return {start_ms,  usage::now_ms(),      std::string(role),
                std::move(mountpoint), std::move(account), peer_,
                !tcp_socket, request.agent, request.ntrip2 ? "2.0" : "1.0",
                bytes_in,  bytes_out,            std::string(ended),
                {}};
    }

    // The steps that change what the hub knows of the connection; none suspends.
    void account(const Step& step) {
        auto& hub = caster_->hub;
        auto& registry = hub.registry();
        if (const auto* ingest = std::get_if<step::Ingest>(&step)) {
            if (log_->should_log(spdlog::level::debug)) log_->debug("Received [{:02x}]", fmt::join(ingest->bytes, ", "));
            if (feed_) hub.ingest(*feed_, ingest->bytes);
        } else if (const auto* mount = std::get_if<step::Mount>(&step)) {
            // A second station is standby: the registry forwards one station's frames at a time.
            feed_ = registry.add_source(mount->mountpoint, stats::SourceKind::caster, peer_);
            if (const auto others = feed_->others(); !others.empty())
                log_->warn("Mountpoint {} has more than one source: {} joins {}", logging::escaped(mount->mountpoint), peer_,
                           fmt::join(others, ", "));
            uplink_ = hub.start_uplink(mount->mountpoint);
            caster_->sources->add({this, socket_.get_executor(), [](void* source) { static_cast<Connection*>(source)->recheck_source(); }});
            frames_at_mount_ = hub.stats().stream(mount->mountpoint)->snapshot(stats::Clock::now()).frames_in;
            hub.stats().connection_opened("source");
            usage_begin("source", mount->mountpoint);
        } else if (const auto* unmount = std::get_if<step::Unmount>(&step)) {
            caster_->sources->remove(this);
            // An upload that brought not one valid frame: a device that logs in and sends
            // nothing or garbage is kept from uploading once it does so again and again.
            const auto frames = hub.stats().stream(unmount->mountpoint)->snapshot(stats::Clock::now()).frames_in;
            if (const auto address = address_of(peer_); address && frames == frames_at_mount_)
                if (const auto ban = hub.auto_bans().record_failed_upload(*address, access::AutoBans::Clock::now()))
                    log_->warn("Banning {} from uploading until {}: {} uploads without a valid frame within {} s",
                               address->to_string(), until_text(ban->until), hub.auto_bans().options().failed_uploads,
                               std::chrono::duration_cast<std::chrono::seconds>(hub.auto_bans().options().upload_window).count());
            hub.stats().connection_closed("source");
            // The publisher goes with the role: a station that reconnects leaves none behind.
            if (uplink_) {
                uplink_->feeder.abort();
                uplink_->publisher.abort();
                uplink_.reset();
            }
            feed_.reset();
            hub.release(unmount->mountpoint);
            usage_end();
        } else if (const auto* subscribe = std::get_if<step::Subscribe>(&step)) {
            const auto* subscriber = std::get_if<role::Subscriber>(&session_.role());
            chunked_ = subscriber && subscriber->chunked;
            hub.stats().connection_opened("subscriber");
            usage_begin("subscriber", subscribe->mountpoint);
            // A nearest rover subscribes to its base once it has one.
            if (auto group = hub.nearest_group(subscribe->mountpoint)) {
                nearest_.reset(new Nearest{{std::move(group), peer_, Clock::now(), subscribe->gga}, std::nullopt});
                return;
            }
            // A stream computed for the rover's position comes from a pull of its own.
            if (const auto& pulls = caster_->options.rover_pulls)
                rover_pull_ = pulls->start(subscribe->mountpoint, peer_, subscribe->gga, socket_.get_executor());
            subscription_.emplace(Subscription{rover_pull_ ? rover_pull_->take_stream()
                                                           : registry.subscribe(subscribe->mountpoint, socket_.get_executor()),
                                               subscribe->mountpoint});
            registry.add_subscriber(subscribe->mountpoint);
        } else if (const auto* unsubscribe = std::get_if<step::Unsubscribe>(&step)) {
            hub.stats().connection_closed("subscriber");
            if (nearest_) {
                leave_base();
                nearest_.reset();
                usage_end();
                return;
            }
            subscription_.reset();
            rover_pull_.reset();
            registry.remove_subscriber(unsubscribe->mountpoint);
            hub.release(unsubscribe->mountpoint);
            usage_end();
        }
    }

    // A nearest rover: chooses its base when it is due, and follows a move. The new base's
    // last 1005 or 1006 frame goes first, or nothing of it until its next one; no batch of the
    // old base is taken after the move, and one begun is finished first.
    net::awaitable<Steps> steer() {
        const auto now = Clock::now();
        if (!nearest_->rover.due(now)) co_return Steps{};
        auto turn = nearest_->rover.decide(now);
        if (const auto* close = std::get_if<nearest::turn::Close>(&turn)) co_return close_with(spdlog::level::info, close->line);
        const auto* move = std::get_if<nearest::turn::Move>(&turn);
        if (!move) co_return Steps{};
        log_->info(move->line);
        if (unsent_) {
            if (const auto status = co_await write_unsent(); status == WriteStatus::timed_out || status == WriteStatus::cancelled)
                co_return close_with(spdlog::level::debug, "");
        }
        leave_base();
        if (!move->to) co_return Steps{};
        auto& registry = caster_->hub.registry();
        subscription_.emplace(Subscription{registry.subscribe(*move->to, socket_.get_executor()), *move->to});
        registry.add_subscriber(*move->to);
        if (auto position = registry.position_frame(*move->to); position && frame(*position)) {
            unsent_ = std::move(position);
            unsent_from_ = 0;
        } else {
            nearest_->rover.await_position();
        }
        co_return Steps{};
    }

    // A nearest rover leaves its base's stream, if it has one.
    void leave_base() {
        if (!subscription_) return;
        auto base = std::move(subscription_->mountpoint);
        subscription_.reset();
        nearest_->timer.reset();
        nearest_->timer_at = Clock::time_point::max();
        caster_->hub.registry().remove_subscriber(base);
        caster_->hub.release(base);
    }

    // A parked nearest rover is woken for its next decision.
    void wake_for_decision(Subscription& subscription) {
        const auto at = nearest_->rover.next_decision();
        if (nearest_->timer && nearest_->timer_at == at) return;
        nearest_->timer_at = at;
        nearest_->timer.emplace(socket_.get_executor(), at);
        nearest_->timer->async_wait([wake = subscription.receiver.wake_handle()](boost::system::error_code ec) {
            if (!ec) wake();
        });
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
    net::awaitable<Steps> forward() {
        for (;;) {
            if (!unsent_) {
                auto next = subscription_->receiver.try_recv();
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
                if (nearest_ && nearest_->rover.awaiting_position() && !(batch = nearest_->rover.from_position(batch))) continue;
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
    net::awaitable<WriteStatus> write_unsent() {
        if (!unsent_) co_return WriteStatus::done;
        const auto unsent = pieces(*unsent_);
        const auto status = co_await write(unsent, unsent_from_);
        if (status != WriteStatus::cancelled) unsent_.reset();
        co_return status;
    }

    // Makes the chunk head of `batch` when the response is chunked; false when there is nothing
    // to write.
    bool frame(const rtcm::FrameBatch& batch) {
        chunk_head_.clear();
        if (!chunked_) return true;
        if (batch.bytes.empty()) return false;  // an empty chunk would end the response
        fmt::format_to(std::back_inserter(chunk_head_), "{:x}\r\n", batch.bytes.size());
        return true;
    }

    // The last framed batch as the pieces to write; absent pieces are empty. The chunk head says
    // how it was framed, also once its subscription has ended.
    std::array<Bytes, 3> pieces(const rtcm::FrameBatch& batch) const {
        if (chunk_head_.empty()) return {Bytes{}, batch.bytes, Bytes{}};
        return {as_bytes(chunk_head_), batch.bytes, as_bytes(crlf)};
    }

    // A batch for this subscriber, parked between batches: its io thread hands each batch to all
    // subscribers parked there in one pass, as a relay's loop would, and one that the socket takes
    // whole costs no wake-up of the task and no count on the shared batch. The task goes on with
    // the rest, or checks its role first after a reload.
    static runtime::Broadcast<rtcm::SharedBatch>::Handoff hand_off(void* connection, const rtcm::SharedBatch& batch) {
        using Handoff = runtime::Broadcast<rtcm::SharedBatch>::Handoff;
        auto& self = *static_cast<Connection*>(connection);
        if (self.access_changed()) return Handoff::declined;
        // A nearest rover's task looks at a base that may have stopped, or waits for its position.
        if (self.nearest_ && (batch->empty() || self.nearest_->rover.awaiting_position())) return Handoff::declined;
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
    net::awaitable<WriteStatus> write(std::span<const Bytes> pieces, std::size_t& written) {
        for (;;) {
            const auto ec = write_now(pieces, written);
            if (!ec) co_return WriteStatus::done;
            if (ec != net::error::would_block) co_return WriteStatus::failed;
            if (const auto status = co_await wait_writable(); status != WriteStatus::done) co_return status;
        }
    }

    // Writes what the socket takes now of `pieces` (at most three) from byte `written` on,
    // advancing `written`: no error once all is written, would_block when the socket is full.
    boost::system::error_code write_now(std::span<const Bytes> pieces, std::size_t& written) {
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
    net::awaitable<WriteStatus> wait_writable() {
        net::steady_timer stalled(socket_.get_executor(), caster_->options.write_timeout);
        const auto [order, wait_ec, timer_ec] =
            co_await make_parallel_group(socket_.async_wait(net::socket_base::wait_write, net::deferred),
                                         stalled.async_wait(net::deferred))
                .async_wait(wait_for_one(), net::use_awaitable);
        if (order[0] == 1) co_return timer_ec ? WriteStatus::cancelled : WriteStatus::timed_out;
        if (wait_ec == net::error::operation_aborted) co_return WriteStatus::cancelled;
        co_return wait_ec ? WriteStatus::failed : WriteStatus::done;
    }

    // What handing over a batch reads comes first, in few cache lines: at a batch a second
    // every subscriber's connection is cold. The socket's own state is at its start.
    const std::shared_ptr<const Caster> caster_;
    std::uint64_t access_seen_;  // the hub's access generation the role was last checked against
    bool chunked_ = false;       // while a subscriber: the response is an NTRIP 2.0 chunked body
    std::string chunk_head_;     // the size line of the last framed batch's chunk, when chunked
    std::uint64_t bytes_out_ = 0;  // written to the socket, for the usage record
    Socket socket_;
    std::optional<Subscription> subscription_;  // while the role is a subscriber
    std::unique_ptr<relay::RoverPull> rover_pull_;  // while it subscribes to a pull of its own
    const std::string peer_;
    const std::shared_ptr<spdlog::logger> log_;

    // While the role is a subscriber of a nearest mountpoint; its timer wakes the parked task for
    // its next decision. Behind one pointer: direct subscribers pay nothing more.
    struct Nearest {
        NearestRover rover;
        std::optional<net::steady_timer> timer;
        Clock::time_point timer_at = Clock::time_point::max();
    };
    std::unique_ptr<Nearest> nearest_;
    Steps interrupt_;  // to perform instead of waiting for the next read
    Session session_;
    std::optional<mqtt::UplinkTasks> uplink_;   // while the role is a source and the uplink is on
    // While the role is a source: this connection as one of its mountpoint's sources.
    std::optional<sources::Feed> feed_;
    std::uint64_t frames_at_mount_ = 0;  // the mountpoint's valid frames when it became a source
    std::optional<access::Tally::Hold> account_hold_;  // under an account with max_connections
    std::uint64_t bytes_in_ = 0;  // read from the socket, for the usage record
    std::string_view ended_;      // why the connection ends, once known
    std::optional<UsageRole> usage_role_;  // the role taken, while the hub keeps a usage record
    rtcm::SharedBatch unsent_;
    std::size_t unsent_from_ = 0;
    net::steady_timer read_timer_;
};

// A TLS connection's bytes in one direction: decrypted from the client to the pair, or from
// the pair encrypted to the client. Ends at the end of its input or at an error; an encrypted
// write the client takes no byte of for `stall_limit` ends it too.
using TlsStream = net::ssl::stream<tcp::socket>;
using PairSocket = net::local::stream_protocol::socket;

net::awaitable<void> decrypt(TlsStream& tls, PairSocket& pair) {
    std::array<std::uint8_t, 16 * 1024> buffer;  // a record's most
    for (;;) {
        const auto [read_error, n] = co_await tls.async_read_some(net::buffer(buffer), runtime::use_tuple);
        if (read_error) break;
        const auto [write_error, written] = co_await net::async_write(pair, net::buffer(buffer, n), runtime::use_tuple);
        if (write_error) break;
    }
    // The connection reads the client's end.
    boost::system::error_code ec;
    pair.shutdown(net::socket_base::shutdown_send, ec);
}

// Once the connection has ended, the close alert tells the client that its response is whole
// (unless a write was cut: a record may be half sent); the client's own alert is not awaited.
// Then the socket is shut, which ends the decrypting direction too.
net::awaitable<void> encrypt(TlsStream& tls, PairSocket& pair, const std::string& peer, const Caster& caster) {
    const auto stall_limit = caster.options.write_timeout;
    std::array<std::uint8_t, 16 * 1024> buffer;
    net::steady_timer stalled(pair.get_executor());
    bool whole = true;
    for (;;) {
        const auto [read_error, n] = co_await pair.async_read_some(net::buffer(buffer), runtime::use_tuple);
        if (read_error) break;  // the connection ended
        stalled.expires_after(stall_limit);
        const auto wrote = co_await (net::async_write(tls, net::buffer(buffer, n), runtime::use_tuple) ||
                                     stalled.async_wait(runtime::use_tuple));
        if (wrote.index() == 1)
            if (const auto line = error_line(caster, "TLS stalled",
                                             fmt::format("TLS client {} disconnected: write stalled for {} s", peer,
                                                         runtime::seconds_text(stall_limit)));
                !line.empty())
                caster.log->error("{}", line);
        if (wrote.index() == 1 || std::get<0>(std::get<0>(wrote))) {
            whole = false;
            break;
        }
    }
    if (whole) {
        SSL_set_shutdown(tls.native_handle(), SSL_RECEIVED_SHUTDOWN);
        stalled.expires_after(stall_limit);
        co_await (tls.async_shutdown(runtime::use_tuple) || stalled.async_wait(runtime::use_tuple));
    }
    boost::system::error_code ec;
    tls.next_layer().shutdown(net::socket_base::shutdown_both, ec);
    pair.close(ec);
}

// TLS ends here, in front of the caster: the decrypted bytes go through a socket pair to a
// connection like any other, so the caster keeps one way to wait, read and write, and a TLS
// connection's memory stays in this frame. The handshake must end within the request timeout.
net::awaitable<void> serve_tls(tcp::socket socket, std::string peer, std::shared_ptr<const Caster> caster,
                               std::shared_ptr<net::ssl::context> context) {
    const auto& log = caster->log;
    const auto& options = caster->options;
    TlsStream tls(std::move(socket), *context);
    // OpenSSL's record buffers are freed while the connection is idle.
    SSL_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    boost::system::error_code ec;
    tls.next_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) runtime::keep_alive(tls.next_layer(), ec);
    net::steady_timer timer(tls.get_executor(), options.request_timeout);
    const auto shaken = co_await (tls.async_handshake(net::ssl::stream_base::server, runtime::use_tuple) ||
                                  timer.async_wait(runtime::use_tuple));
    if (!ec && shaken.index() == 0) ec = std::get<0>(std::get<0>(shaken));
    PairSocket inner(tls.get_executor()), outer(tls.get_executor());
    if (!ec && shaken.index() == 0) net::local::connect_pair(inner, outer, ec);
    if (ec || shaken.index() == 1) {
        log->debug("TLS connection from {} ended before its first request: {}", peer,
                   ec ? ec.message() : fmt::format("no handshake within {} s", runtime::seconds_text(options.request_timeout)));
        co_return;
    }
    net::co_spawn(outer.get_executor(), Connection<PairSocket>::serve(std::move(outer), peer, caster),
                  runtime::on_task_end(log));
    co_await (decrypt(tls, inner) && encrypt(tls, inner, peer, *caster));
}

// The places a connection holds while it is served: one of the caster's, one of its address's.
// Not an aggregate: GCC 12 frees an aggregate parameter of a coroutine wrongly.
struct Places {
    Places(access::Tally::Hold in_caster, std::optional<access::Tally::Hold> of_address)
        : caster(std::move(in_caster)), address(std::move(of_address)) {}
    access::Tally::Hold caster;
    std::optional<access::Tally::Hold> address;
};

// The places for a connection from `address`, or the reason it is closed at accept without a
// byte read: banned, the caster full, or its address holding its connections already.
std::variant<Places, std::string_view> admit(const Caster& caster, const std::optional<net::ip::address>& address) {
    auto& hub = caster.hub;
    if (address && hub.banned(*address)) return refusal::banned;
    auto place = caster.connections.try_hold({}, hub.max_connections());
    if (!place) return refusal::full;
    Places places{std::move(*place), std::nullopt};
    if (const auto per_address = hub.settings().max_connections_per_address; address && per_address != 0) {
        places.address = caster.addresses.try_hold(address->to_string(), per_address);
        if (!places.address) return refusal::address_limit;
    }
    return places;
}

// Runs a connection's task while it holds its places, kept in this frame.
net::awaitable<void> holding(Places, net::awaitable<void> task) {
    co_await std::move(task);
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
        caster->hub.stats().listener_retrying(tls ? "tls" : "caster", address, std::get<std::string>(bound));
        pause.expires_after(caster->options.bind_retry);
        if (auto [stopped] = co_await pause.async_wait(runtime::use_tuple); stopped) co_return;
    }
    log->info("{} Server listening on {}", tls ? "TLS" : "TCP", address);
    caster->hub.stats().listener_listening(tls ? "tls" : "caster", address);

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
        const auto peer_address = address_of(peer);
        auto admitted = admit(*caster, peer_address);
        if (auto* reason = std::get_if<std::string_view>(&admitted)) {
            // Nothing is read: a banned client or a storm costs an accept and a close.
            // A ban is not prolonged by the connections it closes.
            count_refusal(*caster, *reason, *reason == refusal::banned ? std::nullopt : peer_address);
            if (auto* usage_log = caster->hub.usage_log()) {
                const auto now = usage::now_ms();
                usage_log->write({now, now, "refused", {}, {}, peer, tls, {}, {}, 0, 0, std::string(*reason), {}});
            }
            socket.close(ec);
            continue;
        }
        auto places = std::get<Places>(std::move(admitted));
        auto connection_executor = socket.get_executor();
        if (!tls)
            net::co_spawn(connection_executor,
                          holding(std::move(places),
                                  Connection<tcp::socket>::serve(std::move(socket), std::move(peer), caster)),
                          runtime::on_task_end(log));
        else if (auto context = caster->hub.tls_context())  // the hub's current one: reloads change it
            net::co_spawn(connection_executor,
                          holding(std::move(places), serve_tls(std::move(socket), std::move(peer), caster, std::move(context))),
                          runtime::on_task_end(log));
    }
}

// Every minute: once an account's last day has passed, its open connections end.
net::awaitable<void> expire_accounts(hub::Hub& hub) {
    net::steady_timer tick(co_await net::this_coro::executor);
    auto expired = hub.verifier().accounts()->expired(std::chrono::system_clock::now());
    for (;;) {
        tick.expires_after(std::chrono::minutes(1));
        if (auto [stopped] = co_await tick.async_wait(runtime::use_tuple); stopped) co_return;
        const auto now_expired = hub.verifier().accounts()->expired(std::chrono::system_clock::now());
        if (now_expired > expired) hub.recheck_rights();
        expired = now_expired;
    }
}

}  // namespace

void start_caster(hub::Hub& hub, const std::string& address, CasterOptions options, const std::string& tls_address) {
    auto caster = std::make_shared<const Caster>(std::move(options), hub, logging::get("tarnvale::tcp"));
    const auto spawn_listener = [&](const std::string& on, bool tls) {
        return runtime::spawn(hub.threads().executor(), [on, caster, tls] { return listen(on, caster, tls); }, caster->log);
    };
    caster->log->info("Caster connections at most {}{}", hub.max_connections(),
                      hub.settings().max_connections ? "" : " (the descriptor limit less a reserve; TVL_MAX_CONNECTIONS sets it)");
    std::vector<runtime::TaskHandle> listeners{spawn_listener(address, false)};
    listeners.push_back(runtime::spawn(hub.threads().executor(), [&hub] { return expire_accounts(hub); }, caster->log));
    auto closed = "the caster on " + address;
    if (!tls_address.empty()) {
        listeners.push_back(spawn_listener(tls_address, true));
        closed += " and " + tls_address;
    }
    // After a reload every connection checks its right: subscribers at a batch, sources now.
    hub.on_reload([&hub, roster = caster->sources] {
        hub.registry().wake_receivers();
        SourceRoster::recheck_all(roster);
    });
    // Its subscribers end their responses (a chunked one with its last chunk) and go.
    hub.on_close([listeners, &hub, closed] {
        for (const auto& listener : listeners) listener.abort();
        hub.registry().close_channels();
        return closed;
    });
}

}  // namespace tarnvale::caster
