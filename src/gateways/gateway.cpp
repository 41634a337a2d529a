#include "gateways/gateways.hpp"

#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "gateways/session.hpp"
#include "hub/hub.hpp"
#include "runtime/base64.hpp"
#include "runtime/task.hpp"
#include "runtime/text.hpp"
#include "runtime/use_tuple.hpp"
#include "settings/settings.hpp"

namespace tarnvale::gateways {

namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::size_t receive_buffer_size = 10240;

std::string mount_name(std::size_t index) { return fmt::format("M{}", index); }

// The event of the branch that ended first; `otherwise` when that was not a step (a timer).
template <typename Variant>
Event first_event(Variant&& ended, Event otherwise) {
    return std::visit(
        [&](auto&& e) -> Event {
            if constexpr (std::is_constructible_v<Event, decltype(e)>)
                return std::forward<decltype(e)>(e);
            else
                return otherwise;
        },
        std::forward<Variant>(ended));
}

// Reports the position at once and then every `interval`. A failed write does not end the
// connection: reads notice a dead server. Returns only when cancelled, abandoning a write.
net::awaitable<void> send_gga(UpstreamLink& link, ReportedFix fix, std::chrono::milliseconds interval,
                              spdlog::logger& log) {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
        const auto sentence = build_gga(fix, std::chrono::system_clock::now());
        const auto write_error = co_await link.write(sentence);
        if (write_error == net::error::operation_aborted) co_return;
        if (write_error) log.error("Failed to write gga.");
        timer.expires_after(interval);
        if (auto [error] = co_await timer.async_wait(runtime::use_tuple); error) co_return;
    }
}

// What went wrong, by the event that ended a step; nothing when the step went well.
std::optional<std::string> error_of(const Event& event, const GatewayTimes& times) {
    if (const auto* failed = std::get_if<event::Failed>(&event)) return failed->error;
    if (const auto* failed = std::get_if<event::ReadFailed>(&event)) return failed->error;
    if (std::holds_alternative<event::ServerClosed>(event)) return "connection closed by the server";
    if (std::holds_alternative<event::Silent>(event))
        return fmt::format("no data for {} seconds", runtime::seconds_text(times.no_data_limit));
    return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// `text` with what the pull sent that is secret masked: the password, the credentials as sent,
// and the value of any Authorization header. An upstream may echo the request in its refusal,
// cut anywhere, and an error's text reaches the statistics and the log.
std::string mask_credentials(const MobileGateway& upstream, std::string text) {
    const auto mask = std::string(settings::mask);
    const auto replace_all = [&](const std::string& secret) {
        if (secret.empty()) return;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
            text.replace(at, secret.size(), mask);
    };
    replace_all(runtime::base64_encode(upstream.username + ":" + upstream.password));
    replace_all(upstream.password);
    // Each Authorization header's value after its scheme, up to the end of its line (in an
    // escaped text the line ends at a backslash) or of the text.
    constexpr std::string_view name = "authorization:";
    for (std::size_t at = 0; at + name.size() <= text.size(); ++at) {
        if (!std::equal(name.begin(), name.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                        [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
            continue;
        auto from = at + name.size();
        while (from < text.size() && is_space(text[from])) ++from;
        const auto scheme_end = text.find_first_of(" \t\\\r\n", from);
        if (scheme_end != std::string::npos && is_space(text[scheme_end])) {
            from = scheme_end;
            while (from < text.size() && is_space(text[from])) ++from;
        }
        const auto end = std::min(text.find_first_of("\\\r\n", from), text.size());
        if (end > from && text.compare(from, end - from, mask) != 0) text.replace(from, end - from, mask);
        at = from;
    }
    return text;
}

}  // namespace

Event masked(const MobileGateway& upstream, Event event) {
    if (auto* failed = std::get_if<event::Failed>(&event)) failed->error = mask_credentials(upstream, std::move(failed->error));
    if (auto* failed = std::get_if<event::ReadFailed>(&event))
        failed->error = mask_credentials(upstream, std::move(failed->error));
    return event;
}

// (Results of co_await are kept in locals: g++ 12 destroys temporaries of a co_await inside a
// call's arguments twice.)
net::awaitable<Event> within(std::chrono::milliseconds limit, net::awaitable<Event> op,
                             const event::Failed& on_expiry) {
    net::steady_timer timer(co_await net::this_coro::executor, limit);
    auto ended = co_await (std::move(op) || timer.async_wait(runtime::use_tuple));
    co_return first_event(std::move(ended), on_expiry);
}

net::awaitable<Event> open(UpstreamLink& link, const std::string& host, std::uint16_t port) {
    if (auto error = co_await link.open(host, port)) co_return event::Failed{std::move(*error)};
    co_return event::Connected{};
}

net::awaitable<Event> authenticate(UpstreamLink& link, const std::string& request, ReplyReader& reply,
                                   std::span<std::uint8_t> buffer, std::span<const std::uint8_t>& early_data) {
    if (const auto write_error = co_await link.write(request)) co_return event::Failed{write_error.message()};
    while (reply.state() == ReplyReader::State::status) {
        auto [read_error, n] = co_await link.read_some(buffer);
        if (read_error == net::error::eof)
            reply.end();
        else if (read_error)
            co_return event::Failed{read_error.message()};
        else
            early_data = reply.feed(buffer.first(n));
    }
    if (!reply.accepted()) co_return event::Failed{reply.refusal()};
    co_return event::Accepted{};
}

net::awaitable<Event> receive(UpstreamLink& link, ReplyReader& reply, std::span<std::uint8_t> buffer,
                              const std::function<void(std::span<const std::uint8_t>)>& deliver,
                              Clock::time_point& deadline, std::chrono::milliseconds no_data_limit) {
    for (;;) {
        auto [error, n] = co_await link.read_some(buffer);
        if (error == net::error::eof) co_return event::ServerClosed{};
        if (error) co_return event::ReadFailed{error.message()};
        deadline = Clock::now() + no_data_limit;
        if (auto data = reply.feed(buffer.first(n)); !data.empty()) deliver(data);
    }
}

net::awaitable<void> watch(const Clock::time_point& deadline) {
    net::steady_timer timer(co_await net::this_coro::executor);
    do {
        timer.expires_at(deadline);
        if (auto [error] = co_await timer.async_wait(runtime::use_tuple); error) co_return;
    } while (Clock::now() < deadline);
}

std::string build_ntrip_request(const MobileGateway& gateway) {
    return fmt::format(
        "GET /{} HTTP/1.0\r\nUser-Agent: NTRIP GNSSInternetRadio/1.4.10\r\nAccept: */*\r\n"
        "Connection: close\r\nAuthorization: Basic {}\r\n\r\n",
        gateway.source_node, runtime::base64_encode(gateway.username + ":" + gateway.password));
}

net::awaitable<void> run_pull(hub::Hub& hub, MobileGateway upstream, std::string mount, bool report_fix,
                              bool relayed, Resume resume, GatewayTimes times) {
    // A stopped pull notices at its next step instead of failing with an exception.
    co_await net::this_coro::throw_if_cancelled(false);
    const auto request = build_ntrip_request(upstream);
    const auto log = logging::get("tarnvale::mobile");
    const auto peer = fmt::format("{}:{}", upstream.tcp_ip, upstream.tcp_port);
    const auto state = hub.stats().add_gateway(mount);
    UpstreamLink link(co_await net::this_coro::executor, upstream.tls);
    std::vector<std::uint8_t> buffer(receive_buffer_size);
    ReplyReader reply;
    std::span<const std::uint8_t> early_data;
    const event::Failed connect_expired{net::error::make_error_code(net::error::timed_out).message()};
    const event::Failed response_expired{
        fmt::format("No response from server within {} seconds", runtime::seconds_text(times.response_limit))};

    for (Next next{Step::connect};;) {
        Event event;
        switch (next.step) {
            case Step::connect:
                state->set_state(stats::GatewayState::connecting);
                reply = {};
                early_data = {};
                event = co_await within(times.connect_limit, open(link, upstream.tcp_ip, upstream.tcp_port), connect_expired);
                break;
            case Step::authenticate:
                event = co_await within(times.response_limit, authenticate(link, request, reply, buffer, early_data),
                                        response_expired);
                break;
            case Step::stream: {
                state->set_state(stats::GatewayState::connected);
                auto feed = hub.registry().add_source(mount, stats::SourceKind::gateway, peer, relayed);
                if (!early_data.empty()) hub.ingest(feed, early_data);
                auto deadline = Clock::now() + times.no_data_limit;
                const std::function<void(std::span<const std::uint8_t>)> deliver = [&](std::span<const std::uint8_t> data) {
                    hub.ingest(feed, data);
                };
                auto reading = receive(link, reply, buffer, deliver, deadline, times.no_data_limit) || watch(deadline);
                if (report_fix) {
                    // The GGA sender never ends by itself: what ends first is the reader or the watchdog.
                    auto ended = co_await (std::move(reading) || send_gga(link, upstream.fix, times.gga_interval, *log));
                    event = first_event(std::move(ended), event::Silent{});
                } else {
                    auto ended = co_await std::move(reading);
                    event = first_event(std::move(ended), event::Silent{});
                }
                break;
            }
            case Step::pause: {
                state->set_state(stats::GatewayState::waiting);
                link.close();
                net::steady_timer timer(co_await net::this_coro::executor, next.pause);
                co_await timer.async_wait(runtime::use_tuple);
                state->count_reconnect();
                event = event::Paused{};
                break;
            }
        }
        if (co_await runtime::cancelled()) break;
        event = masked(upstream, std::move(event));
        if (const auto error = error_of(event, times)) state->set_last_error(*error);
        next = resume(event);
    }
}

net::awaitable<void> run_gateway(hub::Hub& hub, MobileGateway gateway, std::size_t index, GatewayTimes times) {
    Pacing pacing(mount_name(index), fmt::format("{}:{}", gateway.tcp_ip, gateway.tcp_port), times,
                  logging::get("tarnvale::mobile"));
    co_await run_pull(hub, std::move(gateway), mount_name(index), true, false,
                      [&pacing](const Event& event) { return pacing.resume(event); }, times);
}

void start_gateways(hub::Hub& hub, std::string_view list) {
    if (list.empty()) return;
    const auto executor = hub.threads().executor();
    auto gateways = parse_gateway_list(list);
    const auto log = logging::get("tarnvale::mobile");
    for (std::size_t i = 0; i < gateways.size(); ++i) {
        // Publishing runs for the life of the process, across reconnections: the handles are not kept.
        hub.start_uplink(mount_name(i));
        // A strand: the connection and its GGA sender share the link.
        net::co_spawn(net::make_strand(executor), run_gateway(hub, std::move(gateways[i]), i), runtime::on_task_end(log));
    }
}

}  // namespace tarnvale::gateways
