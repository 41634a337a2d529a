#include "pull/pull.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "runtime/base64.hpp"
#include "runtime/task.hpp"
#include "runtime/text.hpp"
#include "runtime/use_tuple.hpp"
#include "settings/settings.hpp"

namespace tarnvale::pull {

namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::size_t receive_buffer_size = 10240;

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

bool is_space(char c) { return c == ' ' || c == '\t'; }

// `text` with what the pull sent that is secret masked: the password, the credentials as sent,
// and the value of any Authorization header. An upstream may echo the request in its refusal,
// cut anywhere, and an error's text reaches the statistics and the log.
std::string mask_credentials(const Target& target, std::string text) {
    const auto mask = std::string(settings::mask);
    const auto replace_all = [&](const std::string& secret) {
        if (secret.empty()) return;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
            text.replace(at, secret.size(), mask);
    };
    replace_all(runtime::base64_encode(target.username + ":" + target.password));
    replace_all(target.password);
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

// The event with its error's text masked, before anything shows it.
Event masked(const Target& target, Event event) {
    if (auto* failed = std::get_if<event::Failed>(&event)) failed->error = mask_credentials(target, std::move(failed->error));
    if (auto* failed = std::get_if<event::ReadFailed>(&event))
        failed->error = mask_credentials(target, std::move(failed->error));
    return event;
}

// --- The steps of a pull, each returning the event that ended it. (Results of co_await are kept
// in locals: g++ 12 destroys temporaries of a co_await inside a call's arguments twice.)

// The event of `op`, or `on_expiry` when `limit` passes first (`op` is then cancelled).
net::awaitable<Event> within(std::chrono::milliseconds limit, net::awaitable<Event> op, const event::Failed& on_expiry) {
    net::steady_timer timer(co_await net::this_coro::executor, limit);
    auto ended = co_await (std::move(op) || timer.async_wait(runtime::use_tuple));
    co_return first_event(std::move(ended), on_expiry);
}

// Connects the link: Connected or Failed.
net::awaitable<Event> open(UpstreamLink& link, const std::string& host, std::uint16_t port) {
    if (auto error = co_await link.open(host, port)) co_return event::Failed{std::move(*error)};
    co_return event::Connected{};
}

// Sends the request and reads until the reply's status line decides: Accepted or Failed. Stream
// bytes that arrived with the reply are left in `early_data`, a view into `buffer`.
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

// Hands the stream data of every piece received to the client and moves the no-data deadline
// on; returns when the server closes or a read fails.
net::awaitable<Event> receive(UpstreamLink& link, ReplyReader& reply, std::span<std::uint8_t> buffer, Client& client,
                              Clock::time_point& deadline, std::chrono::milliseconds no_data_limit) {
    for (;;) {
        auto [error, n] = co_await link.read_some(buffer);
        if (error == net::error::eof) co_return event::ServerClosed{};
        if (error) co_return event::ReadFailed{error.message()};
        deadline = Clock::now() + no_data_limit;
        if (auto data = reply.feed(buffer.first(n)); !data.empty()) client.deliver(data);
    }
}

// Returns once `deadline` has passed without being moved on (or when cancelled).
net::awaitable<void> watch(const Clock::time_point& deadline) {
    net::steady_timer timer(co_await net::this_coro::executor);
    do {
        timer.expires_at(deadline);
        if (auto [error] = co_await timer.async_wait(runtime::use_tuple); error) co_return;
    } while (Clock::now() < deadline);
}

}  // namespace

std::string Target::address() const { return fmt::format("{}:{}", host, port); }

std::string build_request(const Target& target, std::string_view gga) {
    return fmt::format(
        "GET /{} HTTP/1.0\r\nUser-Agent: NTRIP GNSSInternetRadio/1.4.10\r\nAccept: */*\r\n"
        "Connection: close\r\nAuthorization: Basic {}\r\n{}\r\n",
        target.mountpoint, runtime::base64_encode(target.username + ":" + target.password),
        gga.empty() ? std::string() : fmt::format("Ntrip-GGA: {}\r\n", gga));
}

net::awaitable<void> run(Target target, Client& client, Times times) {
    // A stopped pull notices at its next step instead of failing with an exception.
    co_await net::this_coro::throw_if_cancelled(false);
    UpstreamLink link(co_await net::this_coro::executor, target.tls);
    std::vector<std::uint8_t> buffer(receive_buffer_size);
    ReplyReader reply;
    std::span<const std::uint8_t> early_data;
    const event::Failed connect_expired{net::error::make_error_code(net::error::timed_out).message()};
    const event::Failed response_expired{
        fmt::format("No response from server within {} seconds", runtime::seconds_text(times.response_limit))};

    for (Next next{Step::connect};;) {
        client.begin(next.step);
        Event event;
        switch (next.step) {
            case Step::connect:
                reply = {};
                early_data = {};
                event = co_await within(times.connect_limit, open(link, target.host, target.port), connect_expired);
                break;
            case Step::authenticate: {
                const auto request = client.request();
                event = co_await within(times.response_limit, authenticate(link, request, reply, buffer, early_data),
                                        response_expired);
                break;
            }
            case Step::stream: {
                if (!early_data.empty()) client.deliver(early_data);
                auto deadline = Clock::now() + times.no_data_limit;
                auto reading = receive(link, reply, buffer, client, deadline, times.no_data_limit) || watch(deadline);
                // What runs alongside never ends by itself: what ends first is the reader or the watchdog.
                if (const auto alongside = client.alongside()) {
                    auto ended = co_await (std::move(reading) || alongside(link));
                    event = first_event(std::move(ended), event::Silent{});
                } else {
                    auto ended = co_await std::move(reading);
                    event = first_event(std::move(ended), event::Silent{});
                }
                break;
            }
            case Step::pause: {
                link.close();
                net::steady_timer timer(co_await net::this_coro::executor, next.pause);
                co_await timer.async_wait(runtime::use_tuple);
                event = event::Paused{};
                break;
            }
        }
        if (co_await runtime::cancelled()) break;
        next = client.resume(masked(target, std::move(event)));
    }
}

}  // namespace tarnvale::pull
