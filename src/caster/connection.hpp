// One caster connection, and what the connections of one caster share. Private to src/caster:
// the listener (listener.cpp) and the TLS front (tls_front.cpp) start connections; a
// connection's loop and steps are in connection.cpp, its forwarding and writes in forwarding.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/logger.h>

#include "access/access.hpp"
#include "caster/caster.hpp"
#include "caster/holds.hpp"
#include "caster/roster.hpp"
#include "caster/session.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "relay/relay.hpp"
#include "rtcm/rtcm.hpp"
#include "runtime/broadcast.hpp"
#include "sources/sources.hpp"
#include "usage/usage.hpp"

namespace tarnvale::caster {

namespace net = boost::asio;
using net::ip::tcp;
using PairSocket = net::local::stream_protocol::socket;
using Bytes = std::span<const std::uint8_t>;

// Lines about errors clients cause, at most one a second for each cause (an error's text, say),
// so that no client can make the log grow faster; each due line carries the count of those left
// out. At most 64 causes are told apart; further ones are counted under the last. Connections on
// every io thread count here.
class ErrorLines {
public:
    // `line` when one is due for `cause`, else empty.
    std::string due(std::string_view cause, std::string line);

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
    std::shared_ptr<UplinkShares> uplinks = std::make_shared<UplinkShares>();
    std::shared_ptr<ErrorLines> error_lines = std::make_shared<ErrorLines>();
    // Connections held now: in all (under ""), by address, and by account.
    mutable access::Tally connections;
    mutable access::Tally addresses;
    mutable access::Tally accounts;
};

// What clients cause (client_errors.cpp).
std::string error_line(const Caster& caster, std::string_view cause, std::string line);
// The address of a peer's "address:port" text: a TLS connection's socket is one of a pair.
std::optional<net::ip::address> address_of(std::string_view peer);
// Counts a refusal, and bans an address refused too often for a while, with one line. A caster
// that is full or busy refuses through no fault of the client: that counts against no one.
void count_refusal(const Caster& caster, std::string_view reason, const std::optional<net::ip::address>& address);
// When a ban ends, as the wall clock tells it, for log lines: "2026-12-17T23:40:00Z".
std::string until_text(access::AutoBans::Clock::time_point until);

// The task of an accepted connection, on the io thread of its socket (listener.cpp), or of the
// pair's end a TLS front relays (tls_front.cpp).
net::awaitable<void> serve_connection(tcp::socket socket, std::string peer, std::shared_ptr<const Caster> caster);
net::awaitable<void> serve_connection(PairSocket socket, std::string peer, std::shared_ptr<const Caster> caster);

// Ends TLS in front of a connection served over a socket pair (tls_front.cpp).
net::awaitable<void> serve_tls(tcp::socket socket, std::string peer, std::shared_ptr<const Caster> caster,
                               std::shared_ptr<net::ssl::context> context);

enum class WriteStatus { done, failed, timed_out, cancelled };

// One accepted connection: performs the steps of its session. Lives in the frame of its task
// (serve), on the connection's io thread. Nothing races as a coroutine of its own: a subscriber
// parks on its receiver, which hands it batches (write_parked) and wakes it only when it must
// act, and which a plain watch on the socket also wakes; other roles await their socket and
// deadline as plain operations in one parallel group. An idle subscriber holds its task's
// frames, that of next_steps and two pending operations.
//
// `Socket` is a TCP socket, or one end of a socket pair whose other end a TLS connection's relay
// holds (see serve_tls).
template <typename Socket>
class Connection {
    static constexpr bool tcp_socket = std::is_same_v<Socket, tcp::socket>;
    static constexpr std::string_view transport = tcp_socket ? "TCP" : "TLS";

public:
    static net::awaitable<void> serve(Socket socket, std::string peer, std::shared_ptr<const Caster> caster);

private:
    struct UsageRole {
        std::int64_t start_ms;
        std::string_view role;
        std::string mountpoint;
        std::string account;
        RequestFacts request;
        std::uint64_t bytes_in, bytes_out;  // the connection's counts when it began
        std::vector<std::string> bases{};   // a nearest rover's, in the order first served
    };

    Connection(Socket socket, std::string peer, std::shared_ptr<const Caster> caster);

    // The loop and its steps (connection.cpp).
    bool start();
    void end();
    net::awaitable<Steps> next_steps();
    void watch(Subscription& subscription);
    Steps read(boost::system::error_code ec);
    net::awaitable<bool> perform(Steps steps);
    net::awaitable<Steps> check(step::Verify& request);
    access::Verdict admit(const std::string& account, access::Direction direction,
                          const std::optional<net::ip::address>& address);
    void recheck_source();
    Steps recheck_access();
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
    void account(const Step& step);
    net::awaitable<Steps> steer(SubscriberHold& subscriber);
    void wake_for_decision(SubscriberHold::Nearest& nearest, Subscription& subscription);

    // The usage record: a line for each role taken, written when it ends, and for each refusal
    // (connection.cpp).
    void usage_begin(std::string_view role, std::string mountpoint);
    void usage_end(std::string_view why = {});
    void usage_refused(std::string_view reason);
    usage::Record usage_record(std::int64_t start_ms, std::string_view role, std::string mountpoint, std::string account,
                               const RequestFacts& request, std::uint64_t bytes_in, std::uint64_t bytes_out,
                               std::string_view ended) const;

    // Forwarding a subscription, and every write (forwarding.cpp).
    net::awaitable<bool> respond(std::string_view response);
    net::awaitable<Steps> forward(SubscriberHold& subscriber);
    net::awaitable<WriteStatus> write_unsent();
    bool frame(const rtcm::FrameBatch& batch);
    std::array<Bytes, 3> pieces(const rtcm::FrameBatch& batch) const;
    static runtime::Broadcast<rtcm::SharedBatch>::Handoff write_parked(void* connection, const rtcm::SharedBatch& batch);
    net::awaitable<WriteStatus> write(std::span<const Bytes> pieces, std::size_t& written);
    boost::system::error_code write_now(std::span<const Bytes> pieces, std::size_t& written);
    net::awaitable<WriteStatus> wait_writable();

    // What handing over a batch reads comes first, in few cache lines: at a batch a second
    // every subscriber's connection is cold. The socket's own state is at its start.
    const std::shared_ptr<const Caster> caster_;
    std::uint64_t access_seen_;  // the hub's access generation the role was last checked against
    bool chunked_ = false;       // while a subscriber: the response is an NTRIP 2.0 chunked body
    std::string chunk_head_;     // the size line of the last framed batch's chunk, when chunked
    std::uint64_t bytes_out_ = 0;  // written to the socket, for the usage record
    Socket socket_;
    // What the role holds of the hub: a new role replaces it, which releases the old one's.
    std::variant<std::monostate, SourceHold, SubscriberHold> held_;
    const std::string peer_;
    const std::shared_ptr<spdlog::logger> log_;

    bool recheck_due_ = false;  // a reload asked the source to check its right at the loop's head
    Session session_;
    std::optional<access::Tally::Hold> account_hold_;  // under an account with max_connections
    std::uint64_t bytes_in_ = 0;  // read from the socket, for the usage record
    std::string_view ended_;      // why the connection ends, once known
    std::unique_ptr<UsageRole> usage_role_;  // the role taken, while the hub keeps a usage record
    rtcm::SharedBatch unsent_;
    std::size_t unsent_from_ = 0;
    // The deadline of a wait for a read; none while parked as a subscriber, which has none.
    std::unique_ptr<net::steady_timer> read_timer_;
};

inline Bytes as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

inline Steps close_with(spdlog::level::level_enum level, std::string line) { return {step::Close{level, std::move(line)}}; }

}  // namespace tarnvale::caster
