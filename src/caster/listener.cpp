// The caster's listeners: connections accepted, admitted and dealt to the io threads; and what
// the caster starts besides them.
#include "caster/connection.hpp"

#include <boost/asio/ssl/context.hpp>

#include "runtime/address.hpp"
#include "runtime/task.hpp"
#include "runtime/use_tuple.hpp"

namespace tarnvale::caster {

namespace {

// The places a connection holds while it is served: one of the caster's, one of its address's.
struct Places {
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

// Ends a connection's task: its places go with it. Kept in the task's completion handler,
// not in a frame of their own: an idle subscriber's every frame costs memory.
auto on_connection_end(Places places, std::shared_ptr<spdlog::logger> log) {
    return [places = std::move(places), end = runtime::on_task_end(std::move(log))](std::exception_ptr e) { end(e); };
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
            net::co_spawn(connection_executor, serve_connection(std::move(socket), std::move(peer), caster),
                          on_connection_end(std::move(places), log));
        else if (auto context = caster->hub.tls_context())  // the hub's current one: reloads change it
            net::co_spawn(connection_executor, serve_tls(std::move(socket), std::move(peer), caster, std::move(context)),
                          on_connection_end(std::move(places), log));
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
        roster->recheck_all();
    });
    // Its subscribers end their responses (a chunked one with its last chunk) and go.
    hub.on_close([listeners, &hub, closed] {
        for (const auto& listener : listeners) listener.abort();
        hub.registry().close_channels();
        return closed;
    });
}

}  // namespace tarnvale::caster
