// One hub: its settings and what its services share (io threads, statistics, source registry,
// ingest, broker client, who may use it), built once from the settings and passed down to every
// service. Two hubs in one process share nothing but the loggers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "access/access.hpp"
#include "derive/derive.hpp"
#include "mqtt/mqtt.hpp"
#include "mqtt/uplink/uplink.hpp"
#include "nearest/nearest.hpp"
#include "runtime/io_threads.hpp"
#include "runtime/task.hpp"
#include "settings/settings.hpp"
#include "sources/sources.hpp"
#include "stats/stats.hpp"
#include "usage/usage.hpp"

namespace tarnvale::hub {

// A setting the hub cannot use: an accounts file, certificate or key that cannot be loaded, a
// bad bind address or allow list. The message names the setting, never a file's content.
struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The types a relayed stream keeps, for the relay's pulls of every kind: it comes as its origin
// filtered it, and is filtered again only by a list of our own.
rtcm::MessageTypes forwarded_relayed(const settings::Env& settings);

// Thread safety: every member may be called from any thread.
class Hub {
public:
    // Loads the accounts file and the TLS certificate and key, starts `io_threads` threads and,
    // when the settings name a usable broker, its client. Throws SetupError, std::invalid_argument
    // naming the bad item when the forwarded types or the derived mountpoints cannot be parsed,
    // or std::system_error when a thread cannot start. `auto_bans`: when the caster bans on its own.
    Hub(settings::Env settings, unsigned io_threads, access::AutoBans::Options auto_bans = {});
    // Stops the io threads before anything their tasks use goes.
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    const settings::Env& settings() const { return settings_; }
    runtime::IoThreads& threads() { return threads_; }
    sources::SourceRegistry& registry() { return registry_; }
    stats::HubStats& stats() { return stats_; }

    // Every statistic of the hub, of the mountpoints that have a source or a subscriber now,
    // with their subscriber counts, the mountpoints rovers wait on with no source, and whether
    // the MQTT uplink is on and connected.
    stats::HubSnapshot status();

    // The sourcetable's body: one STR record per listed mountpoint, filled from its statistics
    // (a mountpoint without them gets its listed position). Built at most once a period and
    // shared: anyone may ask for it, and each build locks every stream's statistics.
    static constexpr std::chrono::seconds sourcetable_period{1};
    std::shared_ptr<const std::string> sourcetable();

    // Received bytes of one source; the registry decides whether they go into its stream.
    void ingest(sources::Feed& feed, std::span<const std::uint8_t> chunk) { ingestor_.ingest(feed, chunk); }

    // The derived mountpoints: the hub computes them, no one uploads to them.
    std::vector<std::string> derived_names() const;

    // The nearest mountpoints; the group of `name`, or null when it is none.
    const std::vector<std::shared_ptr<nearest::Group>>& nearest_groups() const { return nearest_; }
    std::shared_ptr<nearest::Group> nearest_group(std::string_view name) const;
    // Gathers every nearest mountpoint's members from the registry as they are now, and wakes the
    // receivers of each member that stopped being live, so that its rovers move at once.
    void gather_nearest();

    // A user of the mountpoint left: once no source feeds it and nothing uses it, its ingest
    // state and channel are dropped.
    void release(std::string_view mountpoint);

    // Starts publishing `mountpoint` to the broker; nothing while the uplink is off.
    std::optional<mqtt::UplinkTasks> start_uplink(std::string mountpoint);

    // --- Who may use the hub

    // Checks credentials against the accounts in use.
    access::Verifier& verifier() { return verifier_; }
    access::LoginThrottle& login_throttle() { return login_throttle_; }
    // The TLS context for a new connection; null while TLS is off.
    std::shared_ptr<boost::asio::ssl::context> tls_context() const;
    // Whether `sender` may feed the UDP mountpoint.
    bool udp_sender_allowed(const boost::asio::ip::address& sender) const;
    // Whether the caster closes connections from `address` at accept: the bans file names it,
    // or an automatic ban of its connections is in force.
    bool banned(const boost::asio::ip::address& address) const;
    // Bans the caster decides on its own; /status lists them.
    access::AutoBans& auto_bans() { return auto_bans_; }
    // Caster connections at once, plain and TLS together: TVL_MAX_CONNECTIONS, or the
    // descriptor limit less a reserve for the hub's own use.
    std::size_t max_connections() const { return max_connections_; }
    // The usage record; null while TVL_USAGE_LOG is not set.
    usage::UsageLog* usage_log() { return usage_log_.get(); }

    // Loads the accounts file, the bans file and the TLS certificate and key again and puts them
    // in use together, forgetting every remembered credential; on failure the ones in use stay.
    // Logs the outcome in one line and returns whether the new ones are in use. The usage
    // record is reopened either way.
    bool reload();
    // Has every connection check its rights again without a reload: an account expired.
    void recheck_rights();
    // Successful reloads so far: an account checked before may have lost its rights since.
    // Connections compare it with the one they last checked against.
    std::uint64_t access_generation() const { return access_generation_; }

    // Functions registered below live as long as the hub: a service registers once, never a
    // connection. They are called on the thread that reloads or closes and must be quick (post
    // the work to their own executor); they must not register others.

    // Called after each successful reload, once access_generation() has moved: wakes what must
    // check its rights again.
    void on_reload(std::function<void()> listener);
    // Called when the hub closes: stops its service accepting and says what it closed ("the
    // UDP receiver"), or nothing. It must be safe to call after its service ended.
    void on_close(std::function<std::string()> closer);

    // Stops every service accepting and lets the subscribers end their responses and the MQTT
    // uplinks publish what their queues hold, for at most `budget`. Returns what was closed, for the last log line. Run it on an io
    // thread; the hub is not to be used for anything else afterwards.
    boost::asio::awaitable<std::string> close(std::chrono::milliseconds budget);
    // True once close() has begun: services that end from now on end because of it.
    bool closing() const noexcept { return *closing_; }

private:
    const settings::Env settings_;
    stats::HubStats stats_;
    sources::SourceRegistry registry_;
    const std::vector<derive::DerivedMountpoint> derived_;
    const std::vector<std::shared_ptr<nearest::Group>> nearest_;
    sources::Ingestor ingestor_;
    const mqtt::Bindings bindings_;
    const std::optional<access::AllowList> udp_allow_;  // nothing: any sender
    access::Verifier verifier_;
    access::LoginThrottle login_throttle_;
    access::AutoBans auto_bans_;
    const std::size_t max_connections_;
    const std::unique_ptr<usage::UsageLog> usage_log_;
    std::atomic<std::uint64_t> access_generation_{0};
    const std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);

    mutable std::mutex mutex_;  // guards what follows
    std::shared_ptr<boost::asio::ssl::context> tls_context_;
    std::shared_ptr<const access::BanList> bans_;
    std::vector<std::function<void()>> reload_listeners_;
    std::vector<std::function<std::string()>> closers_;
    std::vector<runtime::TaskHandle> publishers_;  // of uplinks that may still run

    std::mutex sourcetable_mutex_;  // held while the body is built: one build serves every waiting request
    std::shared_ptr<const std::string> sourcetable_;
    std::chrono::steady_clock::time_point sourcetable_built_;

    runtime::IoThreads threads_;
    std::shared_ptr<mqtt::BrokerClient> broker_;  // null while the uplink is off
};

}  // namespace tarnvale::hub
