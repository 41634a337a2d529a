/*
 * Holds the server's shared state and ties its parts together: settings, source registry,
 * ingestor, access rules, MQTT broker, nearest groups and statistics. The constructor parses the
 * settings and loads the access files; reload loads those files again and swaps them in under
 * mutex_, then tells its listeners. status gathers one snapshot from these parts, and sourcetable
 * builds its cached text from it. close stops listeners and publishers and waits a limited time
 * for them, after which the destructor drops the broker before stopping the threads.
 */
#include "hub/hub.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <iterator>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/logging.hpp"
#include "runtime/use_tuple.hpp"

namespace tarnvale::hub {

namespace net = boost::asio;

namespace {

// An explicit list of types wins: the GPS MSM switch then has no effect beyond the warning.
// Without a list, the switch shapes the default set.
rtcm::MessageTypes forwarded_types(const settings::Env& settings) {
    if (settings.forward_types.empty()) return rtcm::MessageTypes::default_forwarded(settings.use_gps_msm);
    auto types = rtcm::MessageTypes::parse(settings.forward_types);
    if (settings.use_gps_msm)
        logging::get("tarnvale::sources")->warn("TVL_FORWARD_TYPES is set: TVL_USE_GPS_MSM has no effect");
    return types;
}

// What the accounts file and the TLS settings name, loaded together so that a reload puts
// both in use or neither.
struct AccessFiles {
    std::shared_ptr<const access::Accounts> accounts;
    std::shared_ptr<const access::BanList> bans;
    std::shared_ptr<net::ssl::context> tls_context;  // null while TLS is off
};

// Used at start and on reload. It changes nothing in the hub: any failure leaves as SetupError
// before the caller has a result to install.
AccessFiles load_access_files(const settings::Env& env) {
    AccessFiles files;
    access::Credentials settings_account{env.auth_username, env.auth_password};
    try {
        // The account from the settings goes into both variants, so it is passed on with or
        // without an accounts file. Only one branch runs, hence one move.
        files.accounts = std::make_shared<const access::Accounts>(
            env.accounts_file.empty() ? access::Accounts(std::move(settings_account))
                                      : access::Accounts::load(env.accounts_file, std::move(settings_account)));
    } catch (const access::AccountsError& e) {
        throw SetupError(fmt::format("the accounts file {}: {}", logging::quoted(env.accounts_file), e.what()));
    }
    try {
        files.bans = std::make_shared<const access::BanList>(env.bans_file.empty() ? access::BanList()
                                                                                  : access::BanList::load(env.bans_file));
    } catch (const access::BansError& e) {
        throw SetupError(fmt::format("the bans file {}: {}", logging::quoted(env.bans_file), e.what()));
    }
    if (!env.tls_port.empty()) {
        try {
            files.tls_context = access::load_tls_context(env.tls_cert, env.tls_key);
        } catch (const access::TlsError& e) {
            throw SetupError(e.what());
        }
    }
    return files;
}

// No list is returned as nullopt, which udp_sender_allowed reads as allowing every sender.
std::optional<access::AllowList> parse_udp_allow(const settings::Env& env) {
    if (env.udp_allow.empty()) return std::nullopt;
    try {
        return access::AllowList::parse(env.udp_allow);
    } catch (const std::invalid_argument& e) {
        throw SetupError(fmt::format("TVL_UDP_ALLOW: {}", e.what()));
    }
}

// Descriptors kept for what is not a caster connection: listeners, HTTP clients, pulls, the
// broker, log files.
std::size_t caster_connections(const settings::Env& env) {
    if (env.max_connections) return *env.max_connections;
    rlimit limit{};
    // An unknown or unlimited descriptor limit gives a large fixed number, as there is nothing to
    // subtract the reserve from.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1'000'000;
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    // With 1024 descriptors the reserve is 64 + 256 = 320, leaving 704 connections; with 65536 the
    // quarter is capped, the reserve is 1088 and 64448 remain.
    const auto reserve = 64 + std::min<std::size_t>(1024, descriptors / 4);
    // The comparison keeps the unsigned subtraction from wrapping: with 64 descriptors the reserve
    // is 80, and the result is 1.
    return descriptors > reserve ? descriptors - reserve : 1;
}

// Null means that no usage log is configured; callers test for it before use.
std::unique_ptr<usage::UsageLog> open_usage_log(const settings::Env& env) {
    if (env.usage_log.empty()) return nullptr;
    try {
        return std::make_unique<usage::UsageLog>(env.usage_log);
    } catch (const std::system_error& e) {
        throw SetupError(fmt::format("TVL_USAGE_LOG {} cannot be opened: {}", logging::quoted(env.usage_log),
                                     e.code().message()));
    }
}

void check_bind_address(const settings::Env& env) {
    boost::system::error_code ec;
    net::ip::make_address(env.bind_address, ec);
    if (ec)
        throw SetupError(
            fmt::format("TVL_BIND_ADDRESS: {} is not an IP address", logging::quoted(env.bind_address)));
}

std::vector<std::shared_ptr<nearest::Group>> parse_nearest_groups(const settings::Env& env,
                                                         const std::vector<derive::DerivedMountpoint>& derived) {
    // Names already in use, "udp" and the derived mountpoints, are handed to the parser along with
    // the groups' setting.
    std::vector<std::string> taken{"udp"};
    for (const auto& entry : derived) taken.push_back(entry.name);
    std::vector<std::shared_ptr<nearest::Group>> groups;
    for (auto& entry : nearest::parse_nearest_mountpoints(env.nearest_mountpoints, taken))
        groups.push_back(std::make_shared<nearest::Group>(std::move(entry)));
    return groups;
}

}  // namespace

// Differs from forwarded_types when no list is set: relayed streams then keep all message types
// instead of the default set.
rtcm::MessageTypes forwarded_relayed(const settings::Env& settings) {
    return settings.forward_types.empty() ? rtcm::MessageTypes::all() : rtcm::MessageTypes::parse(settings.forward_types);
}

// The initialisers read settings_, and nearest_ also reads derived_, so these must be declared
// ahead of the members that use them. The verifier starts with the settings account alone and gets
// the loaded accounts in the body.
Hub::Hub(settings::Env settings, unsigned io_threads, access::AutoBans::Options auto_bans)
    : settings_(std::move(settings)),
      derived_(derive::parse_derived_mountpoints(settings_.derived_mountpoints)),
      nearest_(parse_nearest_groups(settings_, derived_)),
      ingestor_(registry_, stats_, settings_.max_size, forwarded_types(settings_), derived_,
                forwarded_relayed(settings_)),
      bindings_(mqtt::parse_bindings(settings_.mqtt_nbgateway_bindings)),
      udp_allow_(parse_udp_allow(settings_)),
      verifier_(std::make_shared<const access::Accounts>(
          access::Credentials{settings_.auth_username, settings_.auth_password})),
      auto_bans_(auto_bans),
      max_connections_(caster_connections(settings_)),
      usage_log_(open_usage_log(settings_)),
      threads_(io_threads) {
    check_bind_address(settings_);
    auto files = load_access_files(settings_);
    verifier_.reload(std::move(files.accounts));
    bans_ = std::move(files.bans);
    tls_context_ = std::move(files.tls_context);
    // Comes last, so that no broker connection is started when an earlier check or file throws.
    // broker_ stays null without a URI.
    if (!settings_.mqtt_uri.empty()) broker_ = mqtt::connect_broker(threads_.executor(), settings_.mqtt_uri);
}

Hub::~Hub() {
    // The broker was given an executor of threads_, so it goes while those threads still run.
    broker_.reset();
    threads_.stop();
    // The handles hold executors of the io contexts, which go with threads_.
    publishers_.clear();
}

// Does nothing while the mountpoint is still listed. Otherwise it drops the state kept for it and
// does the same for streams derived from it, and through the recursion for streams derived from
// those.
void Hub::release(std::string_view mountpoint) {
    if (registry_.is_listed(mountpoint)) return;
    ingestor_.release(mountpoint);
    registry_.release(mountpoint);
    // The streams derived from it end with it.
    for (const auto& entry : derived_)
        if (entry.source == mountpoint && registry_.is_listed(entry.name)) {
            // Must precede the recursive call, which would return at once for a name still listed.
            registry_.remove_source(entry.name);
            release(entry.name);
        }
}

// Returns nullopt when MQTT is off. Otherwise it starts the tasks and keeps the publisher's
// handle, which close needs to stop it.
std::optional<mqtt::UplinkTasks> Hub::start_uplink(std::string mountpoint) {
    if (!broker_) return std::nullopt;
    mqtt::UplinkConfig config{mqtt::topics_for(bindings_, mountpoint, settings_.mqtt_topic), settings_.mqtt_max_size,
                              settings_.mqtt_dev_type, mqtt::publishing_period(settings_.mqtt_interval)};
    auto tasks = mqtt::start_uplink(threads_.executor(), registry_, std::move(mountpoint), std::move(config), broker_, stats_);
    std::lock_guard lock(mutex_);
    // Finished handles are dropped on each start, so sources that come and go do not make the list
    // grow without end.
    std::erase_if(publishers_, [](const runtime::TaskHandle& task) { return task.finished(); });
    publishers_.push_back(tasks.publisher);
    return tasks;
}

std::shared_ptr<net::ssl::context> Hub::tls_context() const {
    // The caller gets its own reference, so a context already handed out outlives a reload that
    // replaces it.
    std::lock_guard lock(mutex_);
    return tls_context_;
}

bool Hub::udp_sender_allowed(const net::ip::address& sender) const { return !udp_allow_ || udp_allow_->allow(sender); }

// Copies the pointer under the lock and searches after releasing it. The copy keeps the list alive
// if a reload swaps it meanwhile. An address is banned by the file or by the automatic bans.
bool Hub::banned(const net::ip::address& address) const {
    std::shared_ptr<const access::BanList> bans;
    {
        std::lock_guard lock(mutex_);
        bans = bans_;
    }
    return bans->banned(address) || !auto_bans_.may_connect(address, access::AutoBans::Clock::now());
}

// Loads the files before taking the lock, so file access does not hold up others. On failure it
// returns false with the access data unchanged, though the usage log has been reopened by then.
bool Hub::reload() {
    auto log = logging::get("tarnvale::access");
    if (usage_log_) usage_log_->reopen();
    AccessFiles files;
    try {
        files = load_access_files(settings_);
    } catch (const SetupError& e) {
        log->error("Reload failed, the accounts and TLS key in use stay: {}", e.what());
        return false;
    }
    // Counted now, as the pointers are moved away below.
    const auto accounts = files.accounts->size();
    const auto bans = files.bans->size();
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        verifier_.reload(std::move(files.accounts));
        bans_ = std::move(files.bans);
        tls_context_ = std::move(files.tls_context);
        // Raised under the same lock as the swap, so the new generation appears together with the
        // new ban list and TLS context.
        ++access_generation_;
        // Copied so that the listeners run after the lock is released and may call methods that
        // take it, such as tls_context.
        listeners = reload_listeners_;
    }
    log->info("Reloaded: {} accounts from the accounts file{}{}", accounts,
              settings_.bans_file.empty() ? "" : fmt::format(", {} bans from the bans file", bans),
              tls_context() ? ", the TLS certificate and key" : "");
    for (const auto& listener : listeners) listener();
    return true;
}

// Raises the generation and calls the listeners as a reload does, but reads no files.
void Hub::recheck_rights() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        ++access_generation_;
        listeners = reload_listeners_;
    }
    for (const auto& listener : listeners) listener();
}

void Hub::on_reload(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    reload_listeners_.push_back(std::move(listener));
}

// Unlike reload listeners, closers run with mutex_ held, so one must not call a method that takes
// it. The text returned names what was closed; an empty text is left out of the report.
void Hub::on_close(std::function<std::string()> closer) {
    std::lock_guard lock(mutex_);
    closers_.push_back(std::move(closer));
}

net::awaitable<std::string> Hub::close(std::chrono::milliseconds budget) {
    // Fixed before any work, so the closers' time counts against the budget too.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    *closing_ = true;
    std::vector<std::string> closed;
    std::vector<runtime::TaskHandle> publishers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& closer : closers_)
            if (auto what = closer(); !what.empty()) closed.push_back(std::move(what));
        // Copied so that aborting and waiting happen without the lock.
        publishers = publishers_;
    }
    // Each publisher, stopped while the hub closes, queues what it holds once more.
    for (const auto& publisher : publishers) publisher.abort();
    // Finished publishers are not enough: what they queued last must also have left the broker.
    // Without a broker that part holds.
    const auto published = [&] {
        return std::ranges::all_of(publishers, [](const auto& p) { return p.finished(); }) &&
               (!broker_ || broker_->idle());
    };
    // Subscribers end their responses as their channels close.
    const auto unsubscribed = [&] {
        return std::ranges::all_of(registry_.copy_subscriber_table(), [](const auto& entry) { return entry.second == 0; });
    };
    net::steady_timer poll(co_await net::this_coro::executor);
    // Checks every 10 ms and stops early once both conditions hold. With a budget of zero it does
    // not wait at all.
    while (!(published() && unsubscribed()) && std::chrono::steady_clock::now() < deadline) {
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(runtime::use_tuple);
    }
    const auto what = closed.empty() ? std::string("no listener") : fmt::format("{}", fmt::join(closed, ", "));
    if (!broker_) co_return what;
    // Asked again here, as the loop may have ended by the deadline. A typical result is "no
    // listener; MQTT queues published".
    co_return fmt::format("{}; MQTT queues {}", what, published() ? "published" : "not all published in time");
}

std::vector<std::string> Hub::derived_names() const {
    std::vector<std::string> names;
    for (const auto& entry : derived_) names.push_back(entry.name);
    return names;
}

std::shared_ptr<nearest::Group> Hub::nearest_group(std::string_view name) const {
    for (const auto& group : nearest_)
        if (group->config().name == name) return group;
    return nullptr;
}

// Offers each group the sources in its pool that have a known position, then wakes the receivers
// of the bases that update returns.
void Hub::gather_nearest() {
    if (nearest_.empty()) return;
    const auto sources = registry_.copy_source_table();
    const auto now = sources::now_millis();
    for (const auto& group : nearest_) {
        std::vector<nearest::MemberState> members;
        for (const auto& [name, last_data] : sources) {
            // Names of nearest groups are skipped, so no group becomes a member of itself or
            // another.
            if (!nearest::in_pool(group->config(), name) || nearest_group(name)) continue;
            const auto position = registry_.get_position(name);
            if (!position) continue;
            // Live means that the last data is no older than the group's limit; an age equal to
            // the limit still counts.
            members.push_back({name, {position->latitude, position->longitude}, now - last_data <= group->timing().live.count()});
        }
        for (const auto& base : group->update(std::move(members))) registry_.wake_receivers(base);
    }
}

// The tables are copied one after another, not at a single instant, so a mountpoint may be in one
// and absent from the next. The lookups below allow for that and leave the field as it was.
stats::HubSnapshot Hub::status() {
    const auto sources = registry_.copy_source_table();
    const auto subscribers = registry_.copy_subscriber_table();
    // A mountpoint without source or subscriber is gone, and its series with it.
    auto status = stats_.snapshot([&](std::string_view mountpoint) {
        return sources.contains(mountpoint) || subscribers.contains(mountpoint);
    });
    const auto totals = registry_.copy_subscriber_totals();
    auto feeding = registry_.copy_sources(stats::Clock::now());
    for (auto& stream : status.mountpoints) {
        if (const auto it = feeding.find(stream.mountpoint); it != feeding.end()) stream.sources = std::move(it->second);
        if (const auto now = subscribers.find(stream.mountpoint); now != subscribers.end()) stream.subscribers = now->second;
        if (const auto total = totals.find(stream.mountpoint); total != totals.end()) stream.subscribers_total = total->second;
    }
    // Waiting mountpoints have subscribers but no source: two subscribers on an unlisted "M3" give
    // the entry {"M3", 2}.
    for (const auto& [mountpoint, count] : subscribers)
        if (count > 0 && !sources.contains(mountpoint)) status.waiting.push_back({mountpoint, count});
    std::ranges::sort(status.waiting, {}, &stats::WaitingSnapshot::mountpoint);
    status.mqtt.enabled = broker_ != nullptr;
    status.mqtt.connected = broker_ && broker_->connected();
    status.mqtt.publish_failures = broker_ ? broker_->failed_publishes() : 0;
    for (const auto& group : nearest_) {
        auto view = group->view();
        auto& entry = status.nearest.emplace_back();
        entry.mountpoint = group->config().name;
        entry.rovers = view.rovers;
        entry.rovers_per_base = std::move(view.rovers_per_base);
        entry.switches = view.switches;
        for (auto& rover : view.recent) {
            std::optional<std::pair<double, double>> position;
            if (rover.position) position.emplace(rover.position->latitude, rover.position->longitude);
            entry.recent_rovers.push_back({std::move(rover.peer), std::move(rover.base), rover.km, position});
        }
        // The average has no height, so 0 fills that field.
        if (view.average) entry.position = rtcm::StationPosition{view.average->latitude, view.average->longitude, 0};
        for (const auto& member : group->members()->members)
            entry.members.push_back({std::string(member.name), member.position.latitude, member.position.longitude, member.live});
    }
    std::ranges::sort(status.nearest, {}, &stats::NearestSnapshot::mountpoint);
    // Steady time to the wall clock's, as the list shows when each ban ends.
    const auto steady_now = access::AutoBans::Clock::now();
    // The time left is added to the snapshot's wall time: a ban with 90 seconds to go in a
    // snapshot of 12:00:00 shows 12:01:30.
    for (const auto& ban : auto_bans_.banned(steady_now))
        status.banned.push_back({ban.address.to_string(),
                                 ban.kind == access::AutoBans::Kind::uploads ? "uploads" : "connections",
                                 status.wall_time + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                        ban.until - steady_now)});
    if (usage_log_) status.usage_records_dropped = usage_log_->dropped();
    return status;
}

std::shared_ptr<const std::string> Hub::sourcetable() {
    // Held during the build as well, so callers that arrive meanwhile wait and then share the new
    // text instead of building their own.
    std::lock_guard lock(sourcetable_mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Within the period the same text is handed out. A caller still sending an older one keeps it
    // alive through its own pointer.
    if (sourcetable_ && now - sourcetable_built_ < sourcetable_period) return sourcetable_;
    auto status = this->status();
    auto& known = status.mountpoints;  // in name order
    std::vector<stats::StreamSnapshot> bare;
    std::vector<std::string> listed;
    for (auto& [mountpoint, last_data] : registry_.copy_source_table()) {
        // The binary search relies on known being in name order. Mountpoints without statistics
        // therefore go to bare first and are merged after the loop.
        const auto it = std::ranges::lower_bound(known, mountpoint, {}, &stats::StreamSnapshot::mountpoint);
        if (it != known.end() && it->mountpoint == mountpoint) {
            // A position from the statistics takes precedence; the registry fills in one that is
            // absent.
            if (!it->position) it->position = registry_.get_position(mountpoint);
        } else {
            auto& added = bare.emplace_back();
            added.mountpoint = mountpoint;
            added.position = registry_.get_position(mountpoint);
        }
        listed.push_back(mountpoint);
    }
    known.insert(known.end(), std::make_move_iterator(bare.begin()), std::make_move_iterator(bare.end()));
    // Restores the name order after the additions at the end.
    std::ranges::sort(known, {}, &stats::StreamSnapshot::mountpoint);
    sourcetable_ = std::make_shared<const std::string>(stats::sourcetable_body(status, std::move(listed)));
    // The period runs from before the build, so the age of the text includes the time spent
    // building it.
    sourcetable_built_ = now;
    return sourcetable_;
}

}  // namespace tarnvale::hub
