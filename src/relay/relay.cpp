#include "relay/relay.hpp"

#include <array>
#include <map>
#include <memory>
#include <set>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "runtime/task.hpp"
#include "runtime/text.hpp"
#include "runtime/use_tuple.hpp"

namespace tarnvale::relay {

namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Without credentials: a sourcetable is public, and some casters take a request that carries
// them for a download of the mountpoint "".
constexpr std::string_view table_request = "GET / HTTP/1.0\r\nUser-Agent: NTRIP tarnvale\r\nAccept: */*\r\n\r\n";
// Room for the status line and headers in front of the table's own bytes.
constexpr std::size_t head_allowance = 4096;

using TableResult = std::variant<std::vector<Listed>, TableError>;

// Reads the reply to a sourcetable request up to "ENDSOURCETABLE", the end of the connection
// or the byte limit, whichever comes first.
net::awaitable<TableResult> download_table(const Upstream& upstream, const TableLimits& limits) {
    pull::UpstreamLink link(co_await net::this_coro::executor, upstream.tls);
    if (auto error = co_await link.open(upstream.host, upstream.port)) co_return TableError{std::move(*error)};
    if (const auto write_error = co_await link.write(table_request)) co_return TableError{write_error.message()};

    const auto most = limits.max_bytes + head_allowance;
    std::string reply;
    std::array<std::uint8_t, 16 * 1024> buffer;
    for (bool cut = false; !cut;) {
        auto [error, n] = co_await link.read_some(buffer);
        if (error == net::error::eof) break;
        if (error) co_return TableError{error.message()};
        const auto kept = std::min(n, most - reply.size());
        const auto searched_from = reply.size() - std::min<std::size_t>(reply.size(), 16);
        reply.append(reinterpret_cast<const char*>(buffer.data()), kept);
        cut = reply.size() == most;
        if (cut) logging::get("tarnvale::relay")->warn("The sourcetable of {} is cut at {} bytes", upstream.address(), most);
        if (reply.find("ENDSOURCETABLE", searched_from) != std::string::npos) break;
    }
    co_return parse_sourcetable(reply, limits);
}

// A pull of one mountpoint for all its subscribers, for as long as it is not stopped.
net::awaitable<void> shared_pull(hub::Hub& hub, Upstream upstream, std::string mountpoint, RelayTimes times,
                                 std::uint32_t seed) {
    PullPacing pacing(upstream, mountpoint, times, seed);
    // Arguments held in locals: g++ 12 destroys temporaries of a co_await inside a call's arguments twice.
    auto target = upstream.target(mountpoint);
    pull::Resume resume = [&pacing](const pull::Event& event) { return pacing.resume(event); };
    co_await pull::feed_hub(hub, std::move(target), std::move(mountpoint), true, std::move(resume), times.pull);
}

// The relay's state. Every member is used on one strand only.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(hub::Hub& hub, Upstream upstream, RelayOptions options)
        : hub_(hub),
          upstream_(std::move(upstream)),
          options_(options),
          strand_(net::make_strand(hub.threads().executor())),
          log_(logging::get("tarnvale::relay")),
          rover_pulls_(std::make_shared<RoverPulls>(hub, upstream_, options_.times)) {}

    void start() { net::co_spawn(strand_, tend(shared_from_this()), runtime::on_task_end(log_)); }
    const std::shared_ptr<RoverPulls>& rover_pulls() const { return rover_pulls_; }

private:
    struct Pull {
        runtime::TaskHandle task;
        std::optional<Clock::time_point> idle_since;
    };

    // Every poll: fetches the sourcetable when due, starts pulls that are wanted and stops
    // those that have been unwanted for the linger time. `self` keeps the state alive.
    static net::awaitable<void> tend(std::shared_ptr<Relay> self) {
        const auto& times = self->options_.times;
        net::steady_timer timer(self->strand_);
        for (;;) {
            const auto now = Clock::now();
            const auto& last = self->last_fetch_;
            const bool due = !last || now >= *last + times.refresh || (self->missing_ && now >= *last + times.early_refresh);
            if (due && !self->fetching_) {
                self->fetching_ = true;
                self->last_fetch_ = now;
                net::co_spawn(self->strand_, refresh(self), runtime::on_task_end(self->log_));
            }
            self->tend_pulls(now);
            timer.expires_after(times.poll);
            co_await timer.async_wait(net::use_awaitable);
        }
    }

    static net::awaitable<void> refresh(std::shared_ptr<Relay> self) {
        net::steady_timer limit(self->strand_, self->options_.times.table_limit);
        auto ended = co_await (download_table(self->upstream_, self->options_.limits) ||
                               limit.async_wait(runtime::use_tuple));
        self->fetching_ = false;
        // The table's two outcomes and the timer's, flattened into one variant.
        if (auto* listed = std::get_if<std::vector<Listed>>(&ended))
            self->list(std::move(*listed));
        else if (const auto* error = std::get_if<TableError>(&ended))
            self->log_->warn("Failed to fetch the sourcetable of {}: {}", self->upstream_.address(), error->reason);
        else
            self->log_->warn("The sourcetable of {} did not arrive within {} s", self->upstream_.address(),
                             runtime::seconds_text(self->options_.times.table_limit));
    }

    // Lists what the upstream lists; a name a local source feeds stays listed but is not pulled.
    void list(std::vector<Listed> records) {
        auto& registry = hub_.registry();
        std::set<std::string, std::less<>> listed, per_rover;
        for (auto& record : records) {
            if (record.nmea) per_rover.insert(record.name);
            listed.insert(std::move(record.name));
        }
        rover_pulls_->set_names(std::move(per_rover));
        for (const auto& name : listed)
            if (!listed_.contains(name)) registry.list_relayed(name);
        for (const auto& name : listed_)
            if (!listed.contains(name)) registry.unlist_relayed(name);
        if (listed.size() != listed_.size())
            log_->info("{} lists {} mountpoints to relay", upstream_.address(), listed.size());
        listed_ = std::move(listed);
    }

    void tend_pulls(Clock::time_point now) {
        auto& registry = hub_.registry();
        const auto subscribers = registry.copy_subscriber_table();
        std::optional<runtime::StringMap<std::int64_t>> sources;  // looked at only for a name not listed
        missing_ = false;
        for (const auto& [mountpoint, count] : subscribers) {
            if (count == 0 || pulls_.contains(mountpoint) || rover_pulls_->needs_position(mountpoint)) continue;
            if (listed_.contains(mountpoint)) {
                if (!registry.fed_locally(mountpoint)) start_pull(mountpoint);
                continue;
            }
            if (!sources) sources = registry.copy_source_table();
            missing_ = missing_ || !sources->contains(mountpoint);
        }
        for (auto it = pulls_.begin(); it != pulls_.end();) {
            auto& [mountpoint, pull] = *it;
            const auto count = subscribers.find(mountpoint);
            // The registry already drops what the pull brings once a local source feeds the name.
            if (registry.fed_locally(mountpoint)) {
                pull.task.abort();
                log_->info("Stopped relaying {} from {}: a local source feeds it", mountpoint, upstream_.address());
                it = pulls_.erase(it);
                continue;
            }
            // Its rovers reconnect to pulls of their own.
            if (rover_pulls_->needs_position(mountpoint)) {
                pull.task.abort();
                log_->info("Stopped relaying {} from {}: it needs each rover's position", logging::escaped(mountpoint),
                           upstream_.address());
                it = pulls_.erase(it);
                continue;
            }
            if (count != subscribers.end() && count->second > 0) {
                pull.idle_since.reset();
            } else if (!pull.idle_since) {
                pull.idle_since = now;
            } else if (now - *pull.idle_since >= options_.times.linger) {
                pull.task.abort();
                log_->info("Stopped relaying {} from {}: no subscriber", logging::escaped(mountpoint), upstream_.address());
                it = pulls_.erase(it);
                continue;
            }
            ++it;
        }
    }

    void start_pull(const std::string& mountpoint) {
        auto task = runtime::spawn(
            net::make_strand(hub_.threads().executor()),
            [&hub = hub_, upstream = upstream_, mountpoint, times = options_.times, seed = random_()] {
                return shared_pull(hub, upstream, mountpoint, times, seed);
            },
            log_);
        pulls_.emplace(mountpoint, Pull{std::move(task), std::nullopt});
    }

    hub::Hub& hub_;
    const Upstream upstream_;
    const RelayOptions options_;
    const net::strand<net::any_io_executor> strand_;
    const std::shared_ptr<spdlog::logger> log_;
    std::random_device random_;
    std::set<std::string, std::less<>> listed_;  // names listed for the upstream
    std::map<std::string, Pull, std::less<>> pulls_;
    std::optional<Clock::time_point> last_fetch_;
    bool fetching_ = false;
    bool missing_ = false;  // a subscriber waits for a name neither listed nor local
    const std::shared_ptr<RoverPulls> rover_pulls_;
};

}  // namespace

std::shared_ptr<RoverPulls> start_relay(hub::Hub& hub, std::string_view upstream_url, RelayOptions options) {
    if (upstream_url.empty()) return nullptr;
    auto parsed = parse_upstream(upstream_url);
    if (const auto* error = std::get_if<UrlError>(&parsed)) {
        logging::get("tarnvale::relay")->error("TVL_RELAY_UPSTREAM cannot be used: {}; nothing is relayed", error->reason);
        return nullptr;
    }
    const auto relay = std::make_shared<Relay>(hub, std::get<Upstream>(std::move(parsed)), options);
    relay->start();
    // The rovers' own streams end their responses like those of the registry's channels.
    hub.on_close([pulls = std::weak_ptr(relay->rover_pulls())] {
        if (const auto held = pulls.lock()) held->close_streams();
        return std::string();
    });
    return relay->rover_pulls();
}

}  // namespace tarnvale::relay
