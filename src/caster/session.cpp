#include "caster/session.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "runtime/text.hpp"

namespace tarnvale::caster {

namespace {

constexpr std::string_view upload_response = "HTTP/1.1 200 OK\r\n\r\n";
constexpr std::string_view source_response = "ICY 200 OK\r\n";
// Ends a chunked response.
constexpr std::string_view last_chunk = "0\r\n\r\n";

constexpr std::string_view request_starts[] = {"POST /", "GET /", "SOURCE "};
constexpr std::size_t longest_request_start = 7;

// Too few bytes to tell yet, but they begin like a request.
bool may_begin_request(std::string_view start) {
    return std::ranges::any_of(request_starts, [&](std::string_view s) { return start.size() < s.size() && s.starts_with(start); });
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string download_response(bool ntrip2) {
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
    char date[40];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return date;
}

Session::Session(std::string peer, const Credentials& credentials, SessionLimits limits,
                 std::shared_ptr<spdlog::logger> log, Clock::time_point now)
    : peer_(std::move(peer)), credentials_(credentials), limits_(limits), log_(std::move(log)), connected_(now) {}

Steps Session::on_read(std::span<std::uint8_t> bytes, Clock::time_point now) {
    Steps steps;
    // The steps of the last read are done: what they viewed may go, and a long-lived
    // connection keeps no buffer of its own between reads.
    if (held_.capacity() > 0) std::vector<std::uint8_t>().swap(held_);
    if (spilled_.capacity() > 0) std::vector<std::uint8_t>().swap(spilled_);
    if (std::holds_alternative<role::Source>(role_)) last_data_ = now;
    while (!bytes.empty() && !closed_) bytes = take(bytes, now, steps);
    return steps;
}

Steps Session::on_timer(Clock::time_point now) {
    Steps steps;
    if (closed_ || now < deadline()) return steps;
    const auto limit = runtime::seconds_text(limits_.request_timeout);
    if (!accepted_)
        close(steps, spdlog::level::info, fmt::format("Closing connection from {}: no accepted request within {} s", peer_, limit));
    else if (!head_.empty() && now >= head_started_ + limits_.request_timeout)
        close(steps, spdlog::level::info, fmt::format("Closing connection from {}: request not complete within {} s", peer_, limit));
    else if (const auto* source = std::get_if<role::Source>(&role_))
        close(steps, spdlog::level::info,
              fmt::format("Closing source {} at {}: no data for {} s", peer_, source->mountpoint,
                          runtime::seconds_text(limits_.source_silence)));
    else
        close(steps, spdlog::level::debug, fmt::format("Closing connection from {}: the sourcetable was sent", peer_));
    return steps;
}

Steps Session::on_end() {
    Steps steps;
    leave(steps);
    return steps;
}

Clock::time_point Session::deadline() const {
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
    if (std::holds_alternative<role::Sourcetable>(role_) || (source && source->dechunker)) {
        take_data(bytes, steps);
        return {};
    }
    if (head_.empty()) {
        const auto start = as_text(bytes);
        if (!request_kind(start) && !may_begin_request(start)) {
            take_data(bytes, steps);
            return {};
        }
        head_started_ = now;
        head_end_ = {};
    } else if (!request_kind(head_)) {
        const auto start = head_ + std::string(as_text(bytes).substr(0, longest_request_start));
        if (!request_kind(start) && !may_begin_request(start)) {
            // What began like a request was none: it is data, and this read is looked at on its own.
            spilled_.assign(head_.begin(), head_.end());
            head_.clear();
            take_data(spilled_, steps);
            return bytes;
        }
    }
    return take_head(bytes, now, steps);
}

std::span<std::uint8_t> Session::take_head(std::span<std::uint8_t> bytes, Clock::time_point now, Steps& steps) {
    const auto piece = as_text(bytes).substr(0, max_head + 1 - head_.size());
    const auto in_head = head_end_.take(piece);
    head_.append(piece.substr(0, in_head));
    if (head_.size() > max_head) {
        close(steps, spdlog::level::info,
              fmt::format("Closing connection from {}: request head longer than {} bytes", peer_, max_head));
        return {};
    }
    if (!head_end_.found()) return {};
    const bool data_follows = decide(*request_kind(head_), now, steps);
    std::string().swap(head_);  // a connection keeps no head's room once it is decided
    const auto rest = bytes.subspan(in_head);
    if (closed_ || rest.empty()) return {};
    if (!data_follows) return rest;
    // Stream data behind the head: kept, as the answer is written before it is ingested.
    held_.assign(rest.begin(), rest.end());
    take_data(held_, steps);
    return {};
}

void Session::take_data(std::span<std::uint8_t> bytes, Steps& steps) {
    if (auto* source = std::get_if<role::Source>(&role_)) {
        if (!source->dechunker) {
            steps.push_back(step::Ingest{source->mountpoint, bytes});
            return;
        }
        const auto decoded = source->dechunker->decode(bytes);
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
        close(steps, spdlog::level::debug, "");
    }
}

// Acts on a complete request head. True when stream data follows it.
bool Session::decide(RequestKind kind, Clock::time_point now, Steps& steps) {
    // A refused upload changes nothing; a refused download ends the connection.
    const auto refuse = [&] {
        if (kind == RequestKind::download) {
            close(steps, spdlog::level::debug, "");
        } else if (std::holds_alternative<role::Source>(role_)) {
            // Header lines, not stream data, and they may hold the credentials: dropped, not dumped.
            log_->debug("Dropped {} bytes of a refused request from {}", head_.size(), peer_);
        }
        return false;
    };
    const auto fits = [](const CasterRequest& r) { return r.mountpoint.size() <= max_mountpoint; };
    const auto computed = [&](const CasterRequest& r) { return std::ranges::count(limits_.computed, r.mountpoint) > 0; };
    if (kind == RequestKind::source) {
        auto parsed = parse_source_request(head_, credentials_.password);
        auto* request = std::get_if<CasterRequest>(&parsed);
        if (!request || !fits(*request) || computed(*request)) return refuse();
        become_source(std::move(*request), source_response, now, steps);
        return true;
    }
    auto parsed = parse_request(head_, credentials_);
    if (auto* request = std::get_if<CasterRequest>(&parsed); request && fits(*request)) {
        if (kind == RequestKind::download) {
            become_subscriber(std::move(*request), steps);
            return false;
        }
        if (computed(*request)) return refuse();
        become_source(std::move(*request), upload_response, now, steps);
        return true;
    }
    if (const auto* sourcetable = std::get_if<SourcetableRequest>(&parsed); sourcetable && kind == RequestKind::download) {
        become_sourcetable(sourcetable->ntrip2, now, steps);
        return false;
    }
    return refuse();
}

// The bookkeeping comes before the answer, so a client that has the answer is counted.
void Session::become_source(CasterRequest request, std::string_view response, Clock::time_point now, Steps& steps) {
    log_->info("Source {} mounted at {}", peer_, request.mountpoint);
    std::string before;
    if (const auto* source = std::get_if<role::Source>(&role_); !source || source->mountpoint != request.mountpoint) {
        before = leave(steps);
        steps.push_back(step::Mount{request.mountpoint});
    }
    steps.push_back(step::Answer{before.append(response)});
    role_ = role::Source{std::move(request.mountpoint), request.chunked ? std::optional<Dechunker>(std::in_place) : std::nullopt};
    last_data_ = now;
    accepted_ = true;
}

void Session::become_subscriber(CasterRequest request, Steps& steps) {
    log_->info("Subscriber {} connected to {}", peer_, request.mountpoint);
    auto before = leave(steps);
    steps.push_back(step::Subscribe{request.mountpoint});
    steps.push_back(step::Answer{before.append(download_response(request.ntrip2))});
    role_ = role::Subscriber{std::move(request.mountpoint), request.ntrip2};
    accepted_ = true;
}

void Session::become_sourcetable(bool ntrip2, Clock::time_point now, Steps& steps) {
    if (auto before = leave(steps); !before.empty()) steps.push_back(step::Answer{std::move(before)});
    steps.push_back(step::SendSourcetable{ntrip2});
    role_ = role::Sourcetable{};
    drain_started_ = now;
    accepted_ = true;
}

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

void Session::close(Steps& steps, spdlog::level::level_enum level, std::string line) {
    closed_ = true;
    steps.push_back(step::Close{level, std::move(line)});
}

}  // namespace tarnvale::caster
