// A caster connection's loop and its steps: it waits, reads, asks its session, and performs
// the steps; credentials are checked here, and the usage record written.
#include "caster/connection.hpp"

#include <algorithm>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/keepalive.hpp"
#include "runtime/text.hpp"
#include "runtime/use_tuple.hpp"

namespace tarnvale::caster {

namespace {

using net::experimental::make_parallel_group;
using net::experimental::wait_for_one;

// The hub's shared sourcetable body behind the head of the client's protocol.
std::string sourcetable_response(hub::Hub& hub, bool ntrip2) {
    const auto body = hub.sourcetable();
    return fmt::format("{}Server: tarnvale\r\nDate: {}\r\nConnection: close\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                       ntrip2 ? "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\n" : "SOURCETABLE 200 OK\r\n", http_date(),
                       ntrip2 ? "gnss/sourcetable" : "text/plain", body->size(), *body);
}

// One read's bytes. Connections wait until their socket is readable and then read into this
// buffer without suspending, so an idle connection holds no buffer of its own. Valid only
// until the reading coroutine next suspends. A read becomes one batch and every subscriber
// one write per batch: under a fast stream 64 KiB reads halve the writes against 10 KiB.
std::span<std::uint8_t> read_buffer() {
    thread_local std::array<std::uint8_t, 64 * 1024> buffer;
    return buffer;
}

}  // namespace

// The connection's task, in one frame with the connection: each frame a subscriber parks in
// costs memory.
template <typename Socket>
net::awaitable<void> Connection<Socket>::serve(Socket socket, std::string peer, std::shared_ptr<const Caster> caster) {
    Connection connection(std::move(socket), std::move(peer), std::move(caster));
    // The steps of a read are performed before the connection waits again: Ingest steps may view
    // the read buffer, and those behind a step that suspends keep a copy (perform).
    for (bool open = connection.start(); open;) open = co_await connection.perform(co_await connection.next_steps());
    connection.end();
}

template <typename Socket>
Connection<Socket>::Connection(Socket socket, std::string peer, std::shared_ptr<const Caster> caster)
    : caster_(std::move(caster)),
      access_seen_(caster_->hub.access_generation()),
      socket_(std::move(socket)),
      peer_(std::move(peer)),
      log_(caster_->log),
      session_(peer_,
               {caster_->options.request_timeout, caster_->options.source_silence, caster_->options.computed}, log_,
               Clock::now()) {}

// False when the socket cannot be set up.
template <typename Socket>
bool Connection<Socket>::start() {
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

template <typename Socket>
void Connection<Socket>::end() {
    if (std::holds_alternative<role::Sourcetable>(session_.role())) caster_->hub.stats().connection_closed("sourcetable");
    account_hold_.reset();  // before the counts show the connection gone
    for (auto& step : session_.on_end()) account(step);
    held_.template emplace<std::monostate>();  // whatever the session said last
    usage_end();
    log_->info("{} client disconnected from {}", transport, peer_);
}

// Waits until the session has something to do: at a read, when its deadline passes, or (as
// a subscriber) when forwarding ends the connection. A subscriber stays parked while its
// batches are written as they come; the socket's readiness is watched by a plain handler that
// wakes the receiver, armed once and again only after each read. It has no deadline unless a
// new request has begun; then, as its role is about to change, it waits for that request's
// reads or deadline only. All waits are inline: every coroutine frame a subscriber parks in
// costs memory. Each turn begins by checking the role as it is then against the accounts, so a
// reload meets the role the connection holds, not one it held when the reload came.
template <typename Socket>
net::awaitable<Steps> Connection<Socket>::next_steps() {
    for (;;) {
        recheck_due_ = false;
        if (auto steps = recheck_access(); !steps.empty()) co_return steps;
        Steps steps;
        auto* const subscriber = std::get_if<SubscriberHold>(&held_);
        if (subscriber && subscriber->nearest) {
            steps = co_await steer(*subscriber);
            if (!steps.empty()) co_return steps;
        }
        auto deadline = session_.deadline();
        if (subscriber && subscriber->subscription && deadline == Clock::time_point::max()) {
            auto& subscription = *subscriber->subscription;
            if (*subscription.readable) {
                *subscription.readable = false;
                subscription.watching = false;
                if (steps = read({}); !steps.empty()) co_return steps;
            }
            if (!subscription.watching) watch(subscription);
            if (steps = co_await forward(*subscriber); !steps.empty()) co_return steps;
            if (subscriber->nearest) wake_for_decision(*subscriber->nearest, subscription);
            read_timer_.reset();
            const auto [ec] =
                co_await subscription.receiver.async_park({this, &Connection::write_parked}, runtime::use_tuple);
            if (ec) co_return ending("hub stopped", close_with(spdlog::level::debug, ""));
            continue;
        }
        // A nearest rover without a base waits for its position or its next decision.
        if (subscriber && subscriber->nearest && !subscriber->subscription)
            deadline = std::min(deadline, subscriber->nearest->rover.next_decision());
        if (!read_timer_) read_timer_ = std::make_unique<net::steady_timer>(socket_.get_executor());
        read_timer_->expires_at(deadline);
        const auto [order, read_ec, timer_ec] =
            co_await make_parallel_group(socket_.async_wait(net::socket_base::wait_read, net::deferred),
                                         read_timer_->async_wait(net::deferred))
                .async_wait(wait_for_one(), net::use_awaitable);
        const auto ec = order[0] == 0 ? read_ec : timer_ec;
        if (recheck_due_) continue;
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
template <typename Socket>
void Connection<Socket>::watch(Subscription& subscription) {
    subscription.watching = true;
    socket_.async_wait(net::socket_base::wait_read,
                       [readable = subscription.readable, wake = subscription.receiver.wake_handle()](
                           boost::system::error_code) {
                           *readable = true;
                           wake();
                       });
}

// One read of a readable socket, without suspending.
template <typename Socket>
Steps Connection<Socket>::read(boost::system::error_code ec) {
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
    if (auto* subscriber = std::get_if<SubscriberHold>(&held_)) {
        if (subscriber->rover_pull) subscriber->rover_pull->rover_sent(buffer.first(n));
        if (subscriber->nearest) subscriber->nearest->rover.feed(buffer.first(n));
    }
    return session_.on_read(buffer.first(n), Clock::now());
}

// False when the connection is to end. A Verify step is the last of its steps; the steps of
// its outcome are performed next.
template <typename Socket>
net::awaitable<bool> Connection<Socket>::perform(Steps steps) {
    std::vector<std::uint8_t> kept;  // what Ingest steps behind a write or a check viewed of the read buffer
    for (;;) {
        keep_shared_views(steps, read_buffer(), kept);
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
        if (!verify) {
            session_.forget_request();
            co_return true;
        }
        steps = co_await check(*verify);
    }
}

// Checks a request's credentials off the io thread, unless its address is throttled (or its
// network, for credentials never seen before), and returns the steps of the outcome. A wrong
// credential counts against the address and its network.
template <typename Socket>
net::awaitable<Steps> Connection<Socket>::check(step::Verify& request) {
    using access::LoginThrottle;
    auto& hub = caster_->hub;
    auto& throttle = hub.login_throttle();
    const auto peer_address = address_of(peer_);
    const bool ec = !peer_address;
    const auto address = peer_address.value_or(net::ip::address());
    const auto now = LoginThrottle::Clock::now();
    const auto direction = request.direction;
    const auto block = ec ? LoginThrottle::Block::none : throttle.blocked(address, now);
    access::Outcome outcome{access::Verdict::throttled, {}};
    if (block != LoginThrottle::Block::address) {
        const auto fresh =
            block == LoginThrottle::Block::network ? access::Verifier::Fresh::refused : access::Verifier::Fresh::checked;
        if (request.user)
            outcome = co_await hub.verifier().check(std::move(*request.user), std::move(request.password),
                                                    request.direction, std::move(request.mountpoint), fresh);
        else
            outcome = co_await hub.verifier().check_source(std::move(request.password), std::move(request.mountpoint),
                                                           fresh);
        const auto seconds = [](auto duration) {
            return runtime::seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
        };
        if (!ec && outcome.verdict == access::Verdict::wrong_credentials)
            for (const auto& episode : throttle.record_failure(address, now, outcome.failures))
                log_->warn("Refusing {} from {} for {} s: {} failed logins within {} s",
                           episode.block == LoginThrottle::Block::address ? "requests" : "new credentials",
                           episode.refused, seconds(throttle.options().block), episode.failures,
                           seconds(throttle.options().window));
    }
    if (outcome.verdict == access::Verdict::accepted) outcome.verdict = admit(outcome.account, direction, peer_address);
    co_return session_.on_verdict(outcome, Clock::now());
}

// Whether an account whose credentials passed may take the role now: not after its last
// day, not beyond its connections, not an upload from an address banned from uploading. A
// connection keeps its place when it changes role under the same account.
template <typename Socket>
access::Verdict Connection<Socket>::admit(const std::string& account, access::Direction direction,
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

// A source after a reload, through the roster on the connection's own thread: the wait for its
// next read ends, and the loop's head checks the role it holds then.
template <typename Socket>
void Connection<Socket>::recheck_source() {
    recheck_due_ = true;
    if (read_timer_) read_timer_->cancel();
}

// After a reload of the accounts: the steps that end a role whose right went, or nothing.
template <typename Socket>
Steps Connection<Socket>::recheck_access() {
    if (!access_changed()) return {};
    access_seen_ = caster_->hub.access_generation();
    return ending("right revoked", session_.on_accounts_changed(*caster_->hub.verifier().accounts()));
}

template <typename Socket>
void Connection<Socket>::usage_begin(std::string_view role, std::string mountpoint) {
    if (!caster_->hub.usage_log()) return;
    usage_end("new request");
    std::string account;
    if (const auto* source = std::get_if<role::Source>(&session_.role()))
        account = source->grant.account;
    else if (const auto* subscriber = std::get_if<role::Subscriber>(&session_.role()))
        account = subscriber->grant.account;
    usage_role_ = std::make_unique<UsageRole>(UsageRole{usage::now_ms(), role, std::move(mountpoint), std::move(account),
                                                        session_.last_request(), bytes_in_, bytes_out_});
}

// Writes the record of the role held, which ends for `why`, or why the connection ends.
template <typename Socket>
void Connection<Socket>::usage_end(std::string_view why) {
    if (!usage_role_) return;
    if (why.empty()) why = ended_.empty() ? std::string_view("closed") : ended_;
    auto& held = *usage_role_;
    auto record = usage_record(held.start_ms, held.role, std::move(held.mountpoint), std::move(held.account), held.request,
                               bytes_in_ - held.bytes_in, bytes_out_ - held.bytes_out, why);
    record.bases = std::move(held.bases);
    caster_->hub.usage_log()->write(std::move(record));
    usage_role_.reset();
}

template <typename Socket>
void Connection<Socket>::usage_refused(std::string_view reason) {
    if (!caster_->hub.usage_log()) return;
    const auto& request = session_.last_request();
    const auto now = usage::now_ms();
    auto record = usage_record(now, "refused", request.mountpoint, request.user, request, 0, 0, reason);
    record.end_ms = now;
    caster_->hub.usage_log()->write(std::move(record));
}

template <typename Socket>
usage::Record Connection<Socket>::usage_record(std::int64_t start_ms, std::string_view role, std::string mountpoint, std::string account,
                           const RequestFacts& request, std::uint64_t bytes_in, std::uint64_t bytes_out,
                           std::string_view ended) const {
    return {start_ms,  usage::now_ms(),      std::string(role),
            std::move(mountpoint), std::move(account), peer_,
            !tcp_socket, request.agent, request.ntrip2 ? "2.0" : "1.0",
            bytes_in,  bytes_out,            std::string(ended),
            {}};
}

// The steps that change what the hub knows of the connection; none suspends. What a role holds
// of the hub is one object in `held_`: the next role replaces it, which releases all of it.
template <typename Socket>
void Connection<Socket>::account(const Step& step) {
    auto& hub = caster_->hub;
    if (const auto* ingest = std::get_if<step::Ingest>(&step)) {
        if (log_->should_log(spdlog::level::debug)) log_->debug("Received [{:02x}]", fmt::join(ingest->bytes, ", "));
        if (auto* source = std::get_if<SourceHold>(&held_)) hub.ingest(source->feed(), ingest->bytes);
    } else if (const auto* mount = std::get_if<step::Mount>(&step)) {
        held_.template emplace<SourceHold>(hub, *caster_->sources, *caster_->uplinks, mount->mountpoint, peer_,
                                           socket_.get_executor(), [this] { recheck_source(); }, *log_);
        usage_begin("source", mount->mountpoint);
    } else if (std::holds_alternative<step::Unmount>(step)) {
        // An upload that brought not one valid frame: a device that logs in and sends
        // nothing or garbage is kept from uploading once it does so again and again.
        if (const auto* source = std::get_if<SourceHold>(&held_)) {
            const auto frames = hub.stats().stream(source->mountpoint())->snapshot(stats::Clock::now()).frames_in;
            if (const auto address = address_of(peer_); address && frames == source->frames_at_start())
                if (const auto ban = hub.auto_bans().record_failed_upload(*address, access::AutoBans::Clock::now()))
                    log_->warn("Banning {} from uploading until {}: {} uploads without a valid frame within {} s",
                               address->to_string(), until_text(ban->until), hub.auto_bans().options().failed_uploads,
                               std::chrono::duration_cast<std::chrono::seconds>(hub.auto_bans().options().upload_window).count());
        }
        held_.template emplace<std::monostate>();
        usage_end();
    } else if (const auto* subscribe = std::get_if<step::Subscribe>(&step)) {
        const auto* role = std::get_if<role::Subscriber>(&session_.role());
        chunked_ = role && role->chunked;
        auto& subscriber = held_.template emplace<SubscriberHold>(hub);
        usage_begin("subscriber", subscribe->mountpoint);
        // A nearest rover subscribes to its base once it has one.
        if (auto group = hub.nearest_group(subscribe->mountpoint)) {
            subscriber.nearest.reset(
                new SubscriberHold::Nearest{{std::move(group), peer_, Clock::now(), subscribe->gga}, std::nullopt});
            return;
        }
        // A stream computed for the rover's position comes from a pull of its own.
        if (const auto& pulls = caster_->options.rover_pulls)
            subscriber.rover_pull = pulls->start(subscribe->mountpoint, peer_, subscribe->gga, socket_.get_executor());
        subscriber.subscription.emplace(hub, subscribe->mountpoint,
                                        subscriber.rover_pull ? subscriber.rover_pull->take_stream()
                                                              : hub.registry().subscribe(subscribe->mountpoint, socket_.get_executor()));
    } else if (std::holds_alternative<step::Unsubscribe>(step)) {
        held_.template emplace<std::monostate>();
        usage_end();
    }
}

// A nearest rover: chooses its base when it is due, and follows a move. The new base's
// last 1005 or 1006 frame goes first, or nothing of it until its next one; no batch of the
// old base is taken after the move, and one begun is finished first.
template <typename Socket>
net::awaitable<Steps> Connection<Socket>::steer(SubscriberHold& subscriber) {
    auto& nearest = *subscriber.nearest;
    const auto now = Clock::now();
    if (!nearest.rover.due(now)) co_return Steps{};
    auto turn = nearest.rover.decide(now);
    if (const auto* close = std::get_if<nearest::turn::Close>(&turn)) co_return close_with(spdlog::level::info, close->line);
    const auto* move = std::get_if<nearest::turn::Move>(&turn);
    if (!move) co_return Steps{};
    log_->info(move->line);
    // Each base once: a rover going to and fro cannot grow its record past the pool.
    if (usage_role_ && move->to && std::ranges::find(usage_role_->bases, *move->to) == usage_role_->bases.end())
        usage_role_->bases.push_back(*move->to);
    if (unsent_) {
        if (const auto status = co_await write_unsent(); status == WriteStatus::timed_out || status == WriteStatus::cancelled)
            co_return close_with(spdlog::level::debug, "");
    }
    // The old base's stream is left, and with it its subscriber count.
    subscriber.subscription.reset();
    nearest.timer.reset();
    nearest.timer_at = Clock::time_point::max();
    if (!move->to) co_return Steps{};
    auto& registry = caster_->hub.registry();
    subscriber.subscription.emplace(caster_->hub, *move->to, registry.subscribe(*move->to, socket_.get_executor()));
    if (auto position = registry.position_frame(*move->to); position && frame(*position)) {
        unsent_ = std::move(position);
        unsent_from_ = 0;
    } else {
        nearest.rover.await_position();
    }
    co_return Steps{};
}

// A parked nearest rover is woken for its next decision, unless it is settled: then a change of
// the members wakes it (a timer for each of thousands of rovers at rest is a wake-up for nothing).
template <typename Socket>
void Connection<Socket>::wake_for_decision(SubscriberHold::Nearest& nearest, Subscription& subscription) {
    if (nearest.rover.settled()) {
        nearest.timer.reset();
        nearest.timer_at = Clock::time_point::max();
        return;
    }
    const auto at = nearest.rover.next_decision();
    if (nearest.timer && nearest.timer_at == at) return;
    nearest.timer_at = at;
    nearest.timer.emplace(socket_.get_executor(), at);
    nearest.timer->async_wait([wake = subscription.receiver.wake_handle()](boost::system::error_code ec) {
        if (!ec) wake();
    });
}

net::awaitable<void> serve_connection(tcp::socket socket, std::string peer, std::shared_ptr<const Caster> caster) {
    return Connection<tcp::socket>::serve(std::move(socket), std::move(peer), std::move(caster));
}

net::awaitable<void> serve_connection(PairSocket socket, std::string peer, std::shared_ptr<const Caster> caster) {
    return Connection<PairSocket>::serve(std::move(socket), std::move(peer), std::move(caster));
}

}  // namespace tarnvale::caster
