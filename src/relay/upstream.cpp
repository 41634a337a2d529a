#include <algorithm>
#include <set>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "relay/relay.hpp"
#include "runtime/text.hpp"
#include "settings/settings.hpp"

namespace tarnvale::relay {

namespace {

constexpr std::size_t longest_name = 100;

bool requestable(std::string_view name) {
    return !name.empty() && name.size() <= longest_name &&
           std::ranges::all_of(name, [](char c) { return c > 0x20 && c < 0x7f && c != ';'; });
}

bool is_sourcetable_status(std::string_view reply) {
    return reply.starts_with("SOURCETABLE 200") || reply.starts_with("HTTP/1.1 200") ||
           reply.starts_with("HTTP/1.0 200");
}

// The NMEA field of an STR record given from its mountpoint on: the eleventh.
std::string_view nmea_field(std::string_view fields) {
    for (int skipped = 0; skipped < 10; ++skipped) {
        const auto separator = fields.find(';');
        if (separator == std::string_view::npos) return {};
        fields.remove_prefix(separator + 1);
    }
    return runtime::trim_blanks(fields.substr(0, fields.find(';')));
}

}  // namespace

std::string Upstream::address() const { return fmt::format("{}:{}", host, port); }

pull::Target Upstream::target(std::string mountpoint) const {
    return {.host = host, .port = port, .username = username, .password = password, .mountpoint = std::move(mountpoint),
            .tls = tls};
}

std::variant<Upstream, UrlError> parse_upstream(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return UrlError{"invalid URL syntax"};
    if (parsed->scheme() != "ntrip" && parsed->scheme() != "ntrips") return UrlError{"the scheme is not ntrip or ntrips"};
    Upstream upstream;
    upstream.tls = parsed->scheme() == "ntrips";
    upstream.host = parsed->host();
    if (upstream.host.empty()) return UrlError{"no host"};
    if (parsed->has_port()) {
        const auto port = settings::parse_u64(parsed->port());
        if (!port || *port == 0 || *port > 65535) return UrlError{"invalid port number"};
        upstream.port = static_cast<std::uint16_t>(*port);
    }
    upstream.username = parsed->user();
    upstream.password = parsed->password();
    return upstream;
}

std::variant<std::vector<Listed>, TableError> parse_sourcetable(std::string_view reply, const TableLimits& limits) {
    if (!is_sourcetable_status(reply)) return TableError{"the reply is not a sourcetable"};
    std::vector<Listed> listed;
    std::set<std::string_view> seen;
    for (std::size_t start = 0; listed.size() < limits.max_mountpoints;) {
        const auto end = reply.find('\n', start);
        if (end == std::string_view::npos) break;  // a line the cut or the stall left unfinished
        auto line = reply.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line == "ENDSOURCETABLE") break;
        if (!line.starts_with("STR;")) continue;
        line.remove_prefix(4);
        const auto name = line.substr(0, line.find(';'));
        if (!requestable(name) || !seen.insert(name).second) continue;
        listed.push_back({std::string(name), nmea_field(line) == "1"});
    }
    return listed;
}

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest, std::uint32_t seed)
    : first_(first), longest_(longest), base_(first), random_(seed) {}

std::chrono::milliseconds Backoff::next() {
    const auto base = base_;
    base_ = std::min(base_ * 2, longest_);
    std::uniform_int_distribution<std::chrono::milliseconds::rep> extra(0, base.count() / 4);
    return base + std::chrono::milliseconds(extra(random_));
}

PullPacing::PullPacing(const Upstream& upstream, std::string mountpoint, const RelayTimes& times, std::uint32_t seed,
                       std::string rover)
    : address_(upstream.address()),
      mountpoint_(std::move(mountpoint)),
      for_rover_(rover.empty() ? std::string() : " for " + rover),
      stable_stream_(times.stable_stream),
      no_data_limit_(times.pull.no_data_limit),
      backoff_(times.first_retry, times.longest_retry, seed) {}

pull::Next PullPacing::resume(const pull::Event& event) {
    using pull::Step;
    const auto log = logging::get("tarnvale::relay");
    if (const auto* failed = std::get_if<pull::event::Failed>(&event)) return retry(failed->error);
    if (const auto* read_failed = std::get_if<pull::event::ReadFailed>(&event))
        return retry("read failed: " + read_failed->error);
    if (std::holds_alternative<pull::event::ServerClosed>(event)) return retry("the upstream closed the stream");
    if (std::holds_alternative<pull::event::Silent>(event))
        return retry("no data for " + runtime::seconds_text(no_data_limit_) + " s");
    if (std::holds_alternative<pull::event::Accepted>(event)) {
        log->info("Relaying {} from {}{}", logging::escaped(mountpoint_), address_, for_rover_);
        streaming_since_ = std::chrono::steady_clock::now();
        return {Step::stream};
    }
    if (std::holds_alternative<pull::event::Connected>(event)) return {Step::authenticate};
    return {Step::connect};  // paused
}

pull::Next PullPacing::retry(std::string what) {
    if (streaming_since_ && std::chrono::steady_clock::now() - *streaming_since_ >= stable_stream_) backoff_.reset();
    streaming_since_.reset();
    const auto pause = backoff_.next();
    logging::get("tarnvale::relay")
        ->warn("Relay of {} from {}{} failed: {}; retrying in {} s", logging::escaped(mountpoint_), address_, for_rover_,
               what, runtime::seconds_text(pause));
    return {pull::Step::pause, pause};
}

}  // namespace tarnvale::relay
