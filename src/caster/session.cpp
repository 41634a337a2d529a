/*
 * Turns what happens on one caster connection (bytes read, a credential verdict, changed accounts,
 * a timer, the end) into a list of steps for the caller to carry out in order. Bytes go through
 * take(), which tells request heads from data; a complete head goes to decide(), which refuses it,
 * serves the sourcetable or asks for a check of its credentials. While that check is awaited
 * nothing more is taken, and on_verdict() then gives the connection its role and goes on with the
 * bytes kept meanwhile. Steps may view the caller's buffer or the session's own, so they must be
 * done before the next read or verdict is handed in.
 */
#include "caster/session.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "runtime/text.hpp"

namespace tarnvale::caster {

namespace {

constexpr std::string_view upload_response = "HTTP/1.1 200 OK\r\n\r\n";
constexpr std::string_view source_response = "ICY 200 OK\r\n";
// Ends a chunked response.
constexpr std::string_view last_chunk = "0\r\n\r\n";

constexpr std::string_view request_starts[] = {"POST /", "GET /", "SOURCE "};
// The length of "SOURCE ": this many bytes settle whether something is a request, whichever start
// it has.
constexpr std::size_t longest_request_start = 7;

// Too few bytes to tell yet, but they begin like a request.
bool may_begin_request(std::string_view start) {
    // Only a strictly shorter start counts: "GE" may still become "GET /", while "GEX" matches
    // nothing and a whole "GET /" is left to request_kind().
    return std::ranges::any_of(request_starts, [&](std::string_view s) { return start.size() < s.size() && s.starts_with(start); });
}

std::string_view refusal_of(access::Verdict verdict) {
    switch (verdict) {
        case access::Verdict::no_right: return refusal::no_right;
        case access::Verdict::busy: return refusal::busy;
        case access::Verdict::throttled: return refusal::throttled;
        case access::Verdict::expired: return refusal::expired;
        case access::Verdict::limit: return refusal::limit;
        case access::Verdict::banned: return refusal::banned;
        // Listed so that the switch names these verdicts without a default; on_verdict() does not
        // ask for the refusal of an accepted one.
        case access::Verdict::accepted:
        case access::Verdict::wrong_credentials: break;
    }
    return refusal::wrong_credentials;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string download_response(bool ntrip2) {
    // This form is not chunked, so the stream follows the empty line as it is; leave() adds a last
    // chunk only for the other form.
    if (!ntrip2) return fmt::format("ICY 200 OK\r\nDate: {}\r\n\r\n", http_date());
    return fmt::format(
        "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\nCache-Control: no-store\r\n"
        "Transfer-Encoding: chunked\r\nDate: {}\r\n\r\n",
        http_date());
}

}  // namespace

std::string http_date() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // With English names the text takes 29 characters and its terminator, so 40 leaves room.
    char date[40];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return date;
}

Session::Session(std::string peer, SessionLimits limits, std::shared_ptr<spdlog::logger> log, Clock::time_point now)
    : peer_(std::move(peer)), limits_(limits), log_(std::move(log)), connected_(now) {}

const RequestFacts& Session::last_request() const {
    // Shared and empty, so the reference returned before the first decided head stays valid too.
    static const RequestFacts none;
    return last_request_ ? *last_request_ : none;
}

Steps Session::on_read(std::span<std::uint8_t> bytes, Clock::time_point now) {
    Steps steps;
    forget_viewed();
    // Any bytes from a source count against its silence, even those of a further request head.
    if (std::holds_alternative<role::Source>(role_)) last_data_ = now;
    while (!bytes.empty() && !closed_ && !awaited_) bytes = take(bytes, now, steps);
    return steps;
}

Steps Session::on_verdict(const access::Outcome& outcome, Clock::time_point now) {
    Steps steps;
    forget_viewed();
    // Closed while the check ran: the role it ended is not replaced, and the rest of the read goes.
    if (closed_ || !awaited_) {
        awaited_.reset();
        std::vector<std::uint8_t>().swap(unread_);
        return steps;
    }
    // Moved out before the reset, since the rest of the call may begin another wait and fill
    // awaited_ again.
    auto [kind, request] = std::move(*awaited_);
    awaited_.reset();
    // forget_viewed() has just emptied held_, so the swap leaves unread_ empty and lets held_ own
    // the bytes that the steps below view.
    held_.swap(unread_);
    std::span<std::uint8_t> rest = held_;
    if (outcome.verdict != access::Verdict::accepted) {
        refuse(kind, refusal_of(outcome.verdict), steps);
    } else if (kind == RequestKind::download) {
        become_subscriber(std::move(request), Grant{outcome.account, outcome.hash_tag}, steps);
    } else {
        become_source(std::move(request), Grant{outcome.account, outcome.hash_tag},
                      kind == RequestKind::source ? source_response : upload_response, now, steps);
        // Stream data behind the head.
        if (!rest.empty()) take_data(rest, steps);
        // All of it was stream data, even if it begins like a request, so the loop below must not
        // take it a second time. After a download or a refused upload the loop does look at the
        // rest.
        rest = {};
    }
    while (!rest.empty() && !closed_ && !awaited_) rest = take(rest, now, steps);
    return steps;
}

Steps Session::on_accounts_changed(const access::Accounts& accounts) {
    Steps steps;
    std::string line;
    // The grant is the account and hash tag noted when the request was accepted, so the right is
    // checked again without the password. The line is written here because leave() discards the
    // role that holds the mountpoint.
    if (const auto* source = std::get_if<role::Source>(&role_);
        source && !accounts.still_grants(source->grant.account, source->grant.hash_tag, access::Direction::upload,
                                         source->mountpoint))
        line = fmt::format("Closing source {} at {}: account {} may no longer upload to it", peer_,
                           logging::escaped(source->mountpoint),
                           logging::quoted(source->grant.account));
    else if (const auto* subscriber = std::get_if<role::Subscriber>(&role_);
             subscriber && !accounts.still_grants(subscriber->grant.account, subscriber->grant.hash_tag,
                                                  access::Direction::download, subscriber->mountpoint))
        line = fmt::format("Closing subscriber {} of {}: account {} may no longer download it", peer_,
                           logging::escaped(subscriber->mountpoint), logging::quoted(subscriber->grant.account));
    if (line.empty() || closed_) return steps;
    // A chunked subscriber gets its last chunk before the close; for a source or an unchunked
    // subscriber the text is empty and no answer is sent.
    if (auto end = leave(steps); !end.empty()) steps.push_back(step::Answer{std::move(end)});
    close(steps, spdlog::level::info, std::move(line));
    return steps;
}

Steps Session::on_hub_close() {
    Steps steps;
    if (closed_) return steps;
    if (auto end = leave(steps); !end.empty()) steps.push_back(step::Answer{std::move(end)});
    close(steps, spdlog::level::debug, "");
    return steps;
}

// The steps of the last call are done: what they viewed may go, and a long-lived connection
// keeps no buffer of its own between reads.
void Session::forget_viewed() {
    // Swapped with an empty vector because clear() would keep the capacity.
    if (held_.capacity() > 0) std::vector<std::uint8_t>().swap(held_);
    if (spilled_.capacity() > 0) std::vector<std::uint8_t>().swap(spilled_);
}

Steps Session::on_timer(Clock::time_point now) {
    Steps steps;
    // A timer set for an earlier deadline may fire after the deadline has moved on; it then does
    // nothing.
    if (closed_ || now < deadline()) return steps;
    const auto limit = runtime::seconds_text(limits_.request_timeout);
    // The branches follow the terms of deadline(). Past the first two, only a silent source or a
    // drained sourcetable can be due, which is why the last branch needs no test. The role is kept
    // here, and on_end() gives it up.
    if (!accepted_)
        close(steps, spdlog::level::info, fmt::format("Closing connection from {}: no accepted request within {} s", peer_, limit));
    else if (!head_.empty() && now >= head_started_ + limits_.request_timeout)
        close(steps, spdlog::level::info, fmt::format("Closing connection from {}: request not complete within {} s", peer_, limit));
    else if (const auto* source = std::get_if<role::Source>(&role_))
        close(steps, spdlog::level::info,
              fmt::format("Closing source {} at {}: no data for {} s", peer_, logging::escaped(source->mountpoint),
                          runtime::seconds_text(limits_.source_silence)));
    else
        close(steps, spdlog::level::debug, fmt::format("Closing connection from {}: the sourcetable was sent", peer_));
    return steps;
}

Steps Session::on_end() {
    Steps steps;
    // The last chunk that leave() may return is dropped, as the connection is over. A second call
    // finds an idle role and adds no steps.
    leave(steps);
    return steps;
}

Clock::time_point Session::deadline() const {
    // The earliest limit in force wins: with a request timeout of 10 s and a silence of 60 s, a
    // source last heard at 100 s whose new head began at 95 s is due at 105 s. A subscriber with
    // no head begun has no deadline.
    auto deadline = Clock::time_point::max();
    if (!accepted_) deadline = connected_ + limits_.request_timeout;
    if (!head_.empty()) deadline = std::min(deadline, head_started_ + limits_.request_timeout);
    if (std::holds_alternative<role::Source>(role_)) deadline = std::min(deadline, last_data_ + limits_.source_silence);
    if (std::holds_alternative<role::Sourcetable>(role_)) deadline = std::min(deadline, drain_started_ + drain_time);
    return deadline;
}

// Takes the bytes up to where their meaning may change; returns the rest.
std::span<std::uint8_t> Session::take(std::span<std::uint8_t> bytes, Clock::time_point now, Steps& steps) {
    // A chunked body is framed to its end: what looks like a request inside it is data.
    const auto* source = std::get_if<role::Source>(&role_);
    // A sourcetable connection takes no further request either; what it still sends is only
    // counted.
    if (std::holds_alternative<role::Sourcetable>(role_) || (source && source->dechunker)) {
        take_data(bytes, steps);
        return {};
    }
    // An empty head_ means that no request has begun, so this read decides whether one does.
    if (head_.empty()) {
        const auto start = as_text(bytes);
        if (!request_kind(start) && !may_begin_request(start)) {
            take_data(bytes, steps);
            return {};
        }
        head_started_ = now;
        head_end_ = {};
    } else if (!request_kind(head_)) {
        // The head so far is only a fragment such as "GE". Followed by "T /A" it becomes a
        // request; followed by "OID" it was data all along.
        const auto start = head_ + std::string(as_text(bytes).substr(0, longest_request_start));
        if (!request_kind(start) && !may_begin_request(start)) {
            // What began like a request was none: it is data, and this read is looked at on its own.
            spilled_.assign(head_.begin(), head_.end());
            // Clearing it also lifts the head's time limit in deadline(), and makes the next round
            // judge the read afresh.
            head_.clear();
            // The steps view spilled_, so it must not be filled twice in a call. It is not: only a
            // fragment left by an earlier read gets here, and a new fragment uses up its read.
            take_data(spilled_, steps);
            return bytes;
        }
    }
    return take_head(bytes, now, steps);
}

std::span<std::uint8_t> Session::take_head(std::span<std::uint8_t> bytes, Clock::time_point now, Steps& steps) {
    // One byte more than allowed is enough to see the excess. If max_head were 100 with 98 bytes
    // held, three would be looked at: a head ending at 100 passes, one reaching 101 closes the
    // connection. head_ holds at most max_head here, so the subtraction cannot wrap.
    const auto piece = as_text(bytes).substr(0, max_head + 1 - head_.size());
    // head_end_ remembers its place between reads, so an empty line split across two of them is
    // still found.
    const auto in_head = head_end_.take(piece);
    head_.append(piece.substr(0, in_head));
    if (head_.size() > max_head) {
        close(steps, spdlog::level::info,
              fmt::format("Closing connection from {}: request head longer than {} bytes", peer_, max_head));
        return {};
    }
    if (!head_end_.found()) return {};
    // The kind is known by now: a complete head holds a line feed, which no request start
    // contains, so a mere fragment cannot get this far.
    decide(*request_kind(head_), now, steps);
    std::string().swap(head_);  // a connection keeps no head's room once it is decided
    const auto rest = bytes.subspan(in_head);
    if (closed_ || rest.empty()) return {};
    // Decided without a check, as a sourcetable request or a refused upload on a connection that
    // keeps its role: on_read() or on_verdict() goes on with the rest.
    if (!awaited_) return rest;
    // Behind a head whose credentials are checked: looked at once they are.
    unread_.assign(rest.begin(), rest.end());
    return {};
}

void Session::take_data(std::span<std::uint8_t> bytes, Steps& steps) {
    if (auto* source = std::get_if<role::Source>(&role_)) {
        if (!source->dechunker) {
            steps.push_back(step::Ingest{source->mountpoint, bytes});
            return;
        }
        // Decoding works in place and gathers the body at the front of `bytes`, which is why the
        // spans are not const: "4\r\nabcd\r\n" leaves "abcd" as the first four bytes.
        const auto decoded = source->dechunker->decode(bytes);
        // Pushed before any close, so the body decoded ahead of an error or the last chunk is
        // still delivered.
        if (decoded.body_size > 0) steps.push_back(step::Ingest{source->mountpoint, bytes.first(decoded.body_size)});
        if (decoded.error)
            close(steps, spdlog::level::err,
                  fmt::format("Closing source {}: malformed chunked body: {}", peer_, describe(*decoded.error)));
        else if (source->dechunker->finished())
            close(steps, spdlog::level::info, fmt::format("Source {} ended its chunked body", peer_));
    } else if (std::holds_alternative<role::Subscriber>(role_)) {
        // Rovers report their position on the same connection.
        log_->debug("Ignored {} bytes from subscriber {}", bytes.size(), peer_);
    } else if (std::holds_alternative<role::Sourcetable>(role_)) {
        drained_ += bytes.size();
        if (drained_ > max_drain)
            close(steps, spdlog::level::debug, fmt::format("Closing connection from {}: the sourcetable was sent", peer_));
    } else {
        // With no role, bytes that are not a request have no use, and the connection ends without
        // a log line.
        close(steps, spdlog::level::debug, "");
    }
}

void Session::decide(RequestKind kind, Clock::time_point now, Steps& steps) {
    const auto fits = [](const CasterRequest& r) { return r.mountpoint.size() <= max_mountpoint; };
    const auto computed = [&](const CasterRequest& r) { return std::ranges::count(limits_.computed, r.mountpoint) > 0; };
    // Noted before anything is parsed or refused, so last_request() describes refused requests
    // too.
    last_request_ = std::make_unique<RequestFacts>(request_facts(head_));
    const auto verify = [&](CasterRequest&& request) {
        // A SOURCE request carries a password but no user, so none is noted and the check below is
        // given none.
        if (kind != RequestKind::source) last_request_->user = request.user;
        steps.push_back(step::Verify{kind == RequestKind::download ? access::Direction::download : access::Direction::upload,
                                     kind == RequestKind::source ? std::nullopt : std::optional(request.user),
                                     request.password, request.mountpoint});
        // Moved only after the step above has been built from it. Setting awaited_ is what stops
        // the loops that call take().
        awaited_ = std::make_unique<Awaited>(Awaited{kind, std::move(request)});
    };
    if (kind == RequestKind::source) {
        auto parsed = parse_source_request(head_);
        auto* request = std::get_if<CasterRequest>(&parsed);
        // A mountpoint that is too long is refused as malformed before any credentials are
        // checked.
        if (!request || !fits(*request)) return refuse(kind, refusal::malformed, steps);
        if (computed(*request)) return refuse(kind, refusal::derived_mountpoint, steps);
        return verify(std::move(*request));
    }
    auto parsed = parse_request(head_);
    if (const auto* sourcetable = std::get_if<SourcetableRequest>(&parsed))
        return become_sourcetable(sourcetable->ntrip2, now, steps);
    if (const auto* error = std::get_if<RequestError>(&parsed))
        return refuse(kind, *error == RequestError::no_authorization ? refusal::no_credentials : refusal::malformed, steps);
    auto& request = std::get<CasterRequest>(parsed);
    if (!fits(request)) return refuse(kind, refusal::malformed, steps);
    // Only uploads are refused at a computed mountpoint; downloads of it go on to the check.
    if (kind == RequestKind::upload && computed(request)) return refuse(kind, refusal::derived_mountpoint, steps);
    verify(std::move(request));
}

// A refused download ends the connection, and so does a refused upload on a connection that
// has no role to keep: waiting for its deadline would only hold its descriptor. A refused upload
// changes nothing for a connection that has one. The client is told nothing either way.
void Session::refuse(RequestKind kind, std::string_view reason, Steps& steps) {
    steps.push_back(step::Refuse{reason});
    // A download is refused this way whatever the role, so even a mounted source loses its
    // connection by it.
    if (kind == RequestKind::download || std::holds_alternative<role::Idle>(role_))
        close(steps, spdlog::level::debug, "");
    else if (std::holds_alternative<role::Source>(role_))
        // Header lines, not stream data, and they may hold the credentials: dropped, not dumped.
        log_->debug("Dropped a refused request from {}", peer_);
}

// The bookkeeping comes before the answer, so a client that has the answer is counted.
void Session::become_source(CasterRequest request, Grant grant, std::string_view response, Clock::time_point now,
                            Steps& steps) {
    log_->info("Source {} mounted at {}", peer_, logging::escaped(request.mountpoint));
    std::string before;
    // A source that asks again for its own mountpoint is neither unmounted nor mounted anew; only
    // its grant, its framing and its silence start over.
    if (const auto* source = std::get_if<role::Source>(&role_); !source || source->mountpoint != request.mountpoint) {
        before = leave(steps);
        steps.push_back(step::Mount{request.mountpoint});
    }
    // A former chunked subscriber must see its old response end first, so the last chunk goes
    // ahead of the new response in the same answer.
    steps.push_back(step::Answer{before.append(response)});
    // The mountpoint is moved from last, after the log line and the Mount step have used it.
    role_ = role::Source{std::move(request.mountpoint), std::move(grant),
                         request.chunked ? std::optional<Dechunker>(std::in_place) : std::nullopt};
    last_data_ = now;
    accepted_ = true;
}

void Session::become_subscriber(CasterRequest request, Grant grant, Steps& steps) {
    log_->info("Subscriber {} connected to {}", peer_, logging::escaped(request.mountpoint));
    // Unlike a source, a subscriber always leaves first, even when it asks for the same mountpoint
    // again.
    auto before = leave(steps);
    steps.push_back(step::Subscribe{request.mountpoint, std::move(request.gga)});
    steps.push_back(step::Answer{before.append(download_response(request.ntrip2))});
    // The last field is the chunked flag, which must agree with the headers download_response()
    // chose: leave() relies on it to end the body.
    role_ = role::Subscriber{std::move(request.mountpoint), std::move(grant), request.ntrip2};
    accepted_ = true;
}

void Session::become_sourcetable(bool ntrip2, Clock::time_point now, Steps& steps) {
    if (auto before = leave(steps); !before.empty()) steps.push_back(step::Answer{std::move(before)});
    steps.push_back(step::SendSourcetable{ntrip2});
    // A final role: take() hands all later bytes to take_data(), until max_drain or drain_time
    // closes the connection.
    role_ = role::Sourcetable{};
    drain_started_ = now;
    accepted_ = true;
}

// Gives up the role and returns what must still be written to end its response, often nothing. The
// caller must put that ahead of any later answer, and must have read what it needs from the role,
// which is idle afterwards.
std::string Session::leave(Steps& steps) {
    std::string end_of_chunks;
    if (const auto* source = std::get_if<role::Source>(&role_)) {
        steps.push_back(step::Unmount{source->mountpoint});
    } else if (const auto* subscriber = std::get_if<role::Subscriber>(&role_)) {
        steps.push_back(step::Unsubscribe{subscriber->mountpoint});
        if (subscriber->chunked) end_of_chunks = last_chunk;
    }
    role_ = role::Idle{};
    return end_of_chunks;
}

// Behind the first such step the contents of a shared read buffer can no longer be relied on;
// keep_shared_views() copies from there on.
bool may_suspend(const Step& step) {
    return std::holds_alternative<step::Answer>(step) || std::holds_alternative<step::SendSourcetable>(step) ||
           std::holds_alternative<step::Verify>(step);
}

// Moves the data of later steps out of `shared` into `kept`, which must then outlive the steps.
// For Ingest of 10 bytes, Answer, Ingest of 20 and Ingest of 5, all viewing `shared`, the first
// keeps its view and the others become views of `kept` at 0 and 20. Views of the session's own
// buffers are left alone.
void keep_shared_views(Steps& steps, std::span<const std::uint8_t> shared, std::vector<std::uint8_t>& kept) {
    const auto views_shared = [&](const Step& step) {
        const auto* ingest = std::get_if<step::Ingest>(&step);
        // std::less orders pointers into unrelated buffers too, where a plain < promises no
        // result.
        const std::less<const std::uint8_t*> before;
        return ingest && !ingest->bytes.empty() && !before(ingest->bytes.data(), shared.data()) &&
               before(ingest->bytes.data(), shared.data() + shared.size());
    };
    const auto behind = std::ranges::find_if(steps, may_suspend);
    std::size_t size = 0;
    for (auto it = behind; it != steps.end(); ++it)
        if (views_shared(*it)) size += std::get<step::Ingest>(*it).bytes.size();
    // Nothing to copy: `kept` is left as it was.
    if (size == 0) return;
    kept.clear();
    kept.reserve(size);  // no reallocation: the views into it stay valid
    for (auto it = behind; it != steps.end(); ++it) {
        if (!views_shared(*it)) continue;
        auto& bytes = std::get<step::Ingest>(*it).bytes;
        const auto at = kept.size();
        kept.insert(kept.end(), bytes.begin(), bytes.end());
        bytes = std::span<const std::uint8_t>(kept).subspan(at, bytes.size());
    }
}

void Session::close(Steps& steps, spdlog::level::level_enum level, std::string line) {
    // Stops the loops over the read, so Close is the last step of its call. The role stays as it
    // is: a caller that wants the response ended calls leave() first, otherwise on_end() does the
    // unmounting.
    closed_ = true;
    steps.push_back(step::Close{level, std::move(line)});
}

}  // namespace tarnvale::caster
