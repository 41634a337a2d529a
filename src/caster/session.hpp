// The decisions of a caster connection, free of sockets and timers: what each read means, which
// role the connection holds, and when it ends. The connection performs the steps it returns.
// Private to src/caster (and its tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <spdlog/logger.h>

#include "access/access.hpp"
#include "caster/caster.hpp"

namespace tarnvale::caster {

using Clock = std::chrono::steady_clock;

// Who a request was let in as; checked again when the accounts change.
struct Grant {
    std::string account;
    std::uint64_t hash_tag = 0;  // access::Accounts::hash_tag of the account then
};

// The one role a connection holds; a source with a live subscription cannot be written.
namespace role {
struct Idle {};
struct Source {
    std::string mountpoint;
    Grant grant;
    std::optional<Dechunker> dechunker;  // when its body is chunked
};
struct Subscriber {
    std::string mountpoint;
    Grant grant;
    bool chunked = false;  // the response is an NTRIP 2.0 chunked body: every batch goes as a chunk
};
struct Sourcetable {};  // the table was answered; what the client still sends is drained
}  // namespace role
using Role = std::variant<role::Idle, role::Source, role::Subscriber, role::Sourcetable>;

// Why a request was refused, as counted in the statistics.
namespace refusal {
constexpr std::string_view malformed = "malformed";                    // no request, or an Authorization header that is none
constexpr std::string_view no_credentials = "no_credentials";          // a mountpoint asked without credentials
constexpr std::string_view wrong_credentials = "wrong_credentials";    // they match no account: a failed login
constexpr std::string_view no_right = "no_right";                      // the account may not use the mountpoint
constexpr std::string_view busy = "busy";                              // too many checks waiting
constexpr std::string_view throttled = "throttled";                    // too many failed logins from the address
constexpr std::string_view derived_mountpoint = "derived_mountpoint";  // the hub computes it: no uploads
constexpr std::string_view expired = "expired";                        // the account's last day has passed
constexpr std::string_view limit = "limit";                            // the account holds its connections already
constexpr std::string_view banned = "banned";                          // the address is banned (from uploads)
constexpr std::string_view full = "full";                              // the caster holds its connections already
constexpr std::string_view address_limit = "address_limit";            // the address holds its connections already
}  // namespace refusal

// What the connection does, in the order given.
namespace step {
struct Answer {  // written after the rest of a batch a stopped forwarder left unsent
    std::string bytes;
    bool operator==(const Answer&) const = default;
};
struct Mount {  // count the connection as a source of the mountpoint and publish it
    std::string mountpoint;
    bool operator==(const Mount&) const = default;
};
struct Unmount {
    std::string mountpoint;
    bool operator==(const Unmount&) const = default;
};
struct Subscribe {  // forward the mountpoint's batches
    std::string mountpoint;
    std::string gga;  // the position the request reported, if any
    bool operator==(const Subscribe&) const = default;
};
struct Unsubscribe {
    std::string mountpoint;
    bool operator==(const Unsubscribe&) const = default;
};
struct Ingest {
    std::string mountpoint;
    std::span<const std::uint8_t> bytes;  // valid until the session's next call
};
struct SendSourcetable {  // then shut the sending side
    bool ntrip2 = false;
    bool operator==(const SendSourcetable&) const = default;
};
// Check the credentials of a request, then give the outcome to on_verdict(). Always the last
// step: the session takes no read until then.
struct Verify {
    access::Direction direction;
    std::optional<std::string> user;  // none: the password of a SOURCE request
    std::string password;
    std::string mountpoint;
};
struct Refuse {  // count it; the client is told nothing
    std::string_view reason;
    bool operator==(const Refuse&) const = default;
};
struct Close {
    spdlog::level::level_enum level = spdlog::level::info;
    std::string line;  // empty: the close is not logged
    bool operator==(const Close&) const = default;
};
}  // namespace step
using Step = std::variant<step::Answer, step::Mount, step::Unmount, step::Subscribe, step::Unsubscribe, step::Ingest,
                          step::SendSourcetable, step::Verify, step::Refuse, step::Close>;
using Steps = std::vector<Step>;

// Whether performing the step may suspend the connection's task: it writes or checks.
bool may_suspend(const Step& step);

// An Ingest step may view `shared`, the io thread's read buffer, which the next read of any
// connection on that thread overwrites. Those behind a step that may suspend get their bytes
// copied into `kept`, which must outlive the steps, and view them there.
void keep_shared_views(Steps& steps, std::span<const std::uint8_t> shared, std::vector<std::uint8_t>& kept);

struct SessionLimits {
    std::chrono::milliseconds request_timeout;
    std::chrono::milliseconds source_silence;
    std::span<const std::string> computed;  // no uploads to these; outlives the session
};

// The current time as HTTP writes it: "Mon, 01 Jan 2024 00:00:00 GMT".
std::string http_date();

class Session {
public:
    // The longest request head taken, its empty line included.
    static constexpr std::size_t max_head = 16 * 1024;
    static constexpr std::size_t max_mountpoint = 255;
    // What a sourcetable client may still send before its connection is closed anyway.
    static constexpr std::size_t max_drain = 64 * 1024;
    static constexpr std::chrono::milliseconds drain_time{5000};

    Session(std::string peer, SessionLimits limits, std::shared_ptr<spdlog::logger> log, Clock::time_point now);

    // One read. A chunked body is de-chunked in place, so `bytes` is modified.
    Steps on_read(std::span<std::uint8_t> bytes, Clock::time_point now);
    // The outcome of the Verify step; then the rest of the read that held the request. Nothing
    // once the session has closed while the check ran: a closed session takes no role.
    Steps on_verdict(const access::Outcome& outcome, Clock::time_point now);
    // The accounts changed: a role whose account lost its right, or whose password changed,
    // ends with one line.
    Steps on_accounts_changed(const access::Accounts& accounts);
    // The hub closes: the role ends, a chunked response with its last chunk.
    Steps on_hub_close();
    // The deadline's timer fired: a Close once the deadline has passed, else nothing.
    Steps on_timer(Clock::time_point now);
    // The connection ends: leaves the role.
    Steps on_end();

    // When the timer is to fire next; time_point::max() for never.
    Clock::time_point deadline() const;
    const Role& role() const { return role_; }
    bool closed() const { return closed_; }
    // The latest request head's facts, for the usage record of the role it took or its refusal.
    const RequestFacts& last_request() const;
    // Once the steps of the request were performed: a connection keeps nothing of its head.
    void forget_request() { last_request_.reset(); }

private:
    void forget_viewed();
    std::span<std::uint8_t> take(std::span<std::uint8_t> bytes, Clock::time_point now, Steps& steps);
    std::span<std::uint8_t> take_head(std::span<std::uint8_t> bytes, Clock::time_point now, Steps& steps);
    void take_data(std::span<std::uint8_t> bytes, Steps& steps);
    // Acts on a complete request head, or asks for its credentials to be checked first.
    void decide(RequestKind kind, Clock::time_point now, Steps& steps);
    void refuse(RequestKind kind, std::string_view reason, Steps& steps);
    void become_source(CasterRequest request, Grant grant, std::string_view response, Clock::time_point now, Steps& steps);
    void become_subscriber(CasterRequest request, Grant grant, Steps& steps);
    void become_sourcetable(bool ntrip2, Clock::time_point now, Steps& steps);
    // Leaves the role for another: the steps of leaving, and the last chunk of an open chunked
    // response, to be written before the next answer.
    std::string leave(Steps& steps);
    void close(Steps& steps, spdlog::level::level_enum level, std::string line);

    const std::string peer_;
    const SessionLimits limits_;
    const std::shared_ptr<spdlog::logger> log_;
    const Clock::time_point connected_;

    Role role_;
    bool accepted_ = false;  // a request was accepted: the connection deadline is over
    bool closed_ = false;
    // A request head (or the first bytes of one) still coming, and where it ends.
    std::string head_;
    HeadEnd head_end_;
    Clock::time_point head_started_;
    // A request whose credentials are being checked, and the bytes of its read behind its head.
    struct Awaited {
        RequestKind kind;
        CasterRequest request;
    };
    std::unique_ptr<Awaited> awaited_;  // while its credentials are checked: rarely, and briefly
    std::vector<std::uint8_t> unread_;
    // The bytes behind a verified request's head, and the first bytes of what looked like a
    // request and was none: held here, so that the steps' views outlive the call.
    std::vector<std::uint8_t> held_;
    std::vector<std::uint8_t> spilled_;
    std::unique_ptr<RequestFacts> last_request_;  // on the heap: only the usage record reads it
    Clock::time_point last_data_;  // of a source
    Clock::time_point drain_started_;
    std::size_t drained_ = 0;
};

}  // namespace tarnvale::caster
