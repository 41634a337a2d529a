/*
 * Answers HTTP requests about the hub with Boost.Beast. start_status_server binds the listener and
 * runs serve, which accepts connections, takes a ConnectionSlot for the peer's address and spawns
 * serve_connection on the connection's own strand. That task reads requests one after another and
 * answers them through respond and the route table, or with the status from refusal_for when the
 * parser rejects one. The connections of one serve call share an Occupancy, whose mutex guards the
 * counts.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http/http.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "runtime/address.hpp"
#include "runtime/task.hpp"
#include "runtime/use_tuple.hpp"

namespace tarnvale::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using boost::system::error_code;
using net::ip::tcp;

using Request = wire::request<wire::string_body>;
using Response = wire::response<wire::string_body>;

// Every response allows any origin; a preflight also allows any method and request header.
Response make_response(wire::status status, unsigned version, bool keep_alive) {
    Response response(status, version);
    response.set(wire::field::access_control_allow_origin, "*");
    response.keep_alive(keep_alive);
    return response;
}

// What the server has: a path, its content type and how its body is made.
struct Route {
    std::string_view path;
    std::string_view content_type;
    std::string (*body)(hub::Hub&);
};

// Bodies are made anew for each request that reaches them. The lambdas capture nothing, which lets
// them convert to the plain function pointer in Route.
constexpr Route routes[] = {
    {"/", "text/html; charset=utf-8", [](hub::Hub&) { return std::string(stats::status_page()); }},
    {"/sources", "application/json", [](hub::Hub& hub) { return list_sources(hub.registry()); }},
    {"/status", "application/json", [](hub::Hub& hub) { return stats::status_json(hub.status()); }},
    {"/metrics", stats::prometheus_content_type,
     [](hub::Hub& hub) { return stats::prometheus_text(hub.status(), stats::read_process_facts()); }},
};

// Order matters here: a preflight comes first, then an unknown path gives 404, and only a known
// path can give 405.
Response respond(const Request& request, hub::Hub& hub) {
    auto response = make_response(wire::status::ok, request.version(), request.keep_alive());
    const std::string_view target = request.target();
    // The query is cut off before the lookup: "/status?x=1" looks for "/status". Without a '?',
    // find returns npos and substr keeps the whole target.
    const auto route = std::ranges::find(routes, target.substr(0, target.find('?')), &Route::path);
    // An OPTIONS request without this header is no preflight and ends as 404 or 405 below.
    if (request.method() == wire::verb::options && request.count(wire::field::access_control_request_method)) {
        // A preflight is answered for any path, before routing.
        response.set(wire::field::access_control_allow_methods, "*");
        response.set(wire::field::access_control_allow_headers, "*");
    } else if (route == std::end(routes)) {
        response.result(wire::status::not_found);
    } else if (request.method() != wire::verb::get && request.method() != wire::verb::head) {
        response.result(wire::status::method_not_allowed);
        response.set(wire::field::allow, "GET,HEAD");
    } else {
        response.set(wire::field::content_type, route->content_type);
        response.body() = route->body(hub);
    }
    // Sets Content-Length from the body as it stands, so it must run before the HEAD case empties
    // the body.
    response.prepare_payload();
    // HEAD keeps the Content-Length of the body it does not get.
    if (request.method() == wire::verb::head) response.body().clear();
    return response;
}

// The status that refuses a request the parser rejected; nothing when the connection just ended.
std::optional<wire::status> refusal_for(const error_code& ec) {
    if (ec == wire::error::header_limit || ec == wire::error::buffer_overflow)
        return wire::status::request_header_fields_too_large;
    if (ec == wire::error::body_limit) return wire::status::payload_too_large;
    // Beast's HTTP errors share one category, so this catches malformed requests while socket
    // errors and timeouts fall through. The two excluded codes are in that category too, but mean
    // that the peer stopped sending.
    if (ec.category() == wire::make_error_code(wire::error::bad_method).category() &&
        ec != wire::error::end_of_stream && ec != wire::error::partial_message)
        return wire::status::bad_request;
    return std::nullopt;
}

// The connections open, in all and per client address.
struct Occupancy {
    // Guards both counts, since slots are taken by the accept loop and given back from the
    // connections' strands.
    std::mutex mutex;
    std::size_t total = 0;
    std::unordered_map<net::ip::address, std::size_t> per_address;
};

// One slot of the open connections, given back when the connection's task ends.
class ConnectionSlot {
public:
    // A slot for a connection from `address`, or nothing when that would go beyond a limit.
    static std::optional<ConnectionSlot> take(std::shared_ptr<Occupancy> open, const net::ip::address& address,
                                              const Limits& limits) {
        // Both limits are checked and both counts raised under one lock, so the total stays the
        // sum of the counts per address.
        std::lock_guard lock(open->mutex);
        if (open->total >= limits.max_connections) return std::nullopt;
        auto& mine = open->per_address[address];
        if (mine >= limits.max_connections_per_address) return std::nullopt;
        ++mine;
        ++open->total;
        return ConnectionSlot(std::move(open), address);
    }
    // Moving leaves open_ null in the source, whose destructor then does nothing. Without that,
    // the temporary returned from take would give the slot back at once, and would lock a mutex
    // that take still holds.
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    // A defaulted assignment would overwrite a held slot without lowering its counts.
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (!open_) return;
        std::lock_guard lock(open_->mutex);
        --open_->total;
        // Entries that reach zero are erased, so the map does not grow with every address ever
        // seen.
        if (const auto it = open_->per_address.find(address_); --it->second == 0) open_->per_address.erase(it);
    }

private:
    ConnectionSlot(std::shared_ptr<Occupancy> open, net::ip::address address)
        : open_(std::move(open)), address_(address) {}
    // Shared, so that the counts outlive serve while connections are still open.
    std::shared_ptr<Occupancy> open_;
    net::ip::address address_;
};

std::string peer_of(const tcp::socket& socket) {
    // A peer that has already gone has no endpoint; the error code keeps a log line from throwing.
    error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    return ec ? "unknown peer" : runtime::endpoint_text(endpoint);
}

// The unnamed slot lives in the coroutine's frame and is given back when that is destroyed,
// whichever way the task ends.
net::awaitable<void> serve_connection(beast::tcp_stream stream, hub::Hub& hub, Limits limits, ConnectionSlot) {
    auto log = logging::get("tarnvale::http");
    // The buffer never holds more than one request's head and body.
    beast::flat_buffer buffer(limits.header_bytes + limits.body_bytes);
    for (;;) {
        // A parser serves one message only, while the buffer stays across rounds: bytes of a
        // following request that were read along remain in it.
        wire::request_parser<wire::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
        parser.body_limit(limits.body_bytes);
        // One deadline for the whole request: a client that trickles bytes is cut off too.
        stream.expires_after(limits.idle_timeout);
        auto [read_error, read] = co_await wire::async_read(stream, buffer, parser, runtime::use_tuple);
        if (read_error) {
            const auto refusal = refusal_for(read_error);
            if (refusal) {
                log->debug("{}: request refused: {}", peer_of(stream.socket()), read_error.message());
                // 11 is Beast's form of HTTP/1.1. The rejected request may have no usable version,
                // so none is taken from it.
                auto response = make_response(*refusal, 11, false);
                response.prepare_payload();
                co_await wire::async_write(stream, response, runtime::use_tuple);
                // Read what the client still sends, so that closing does not reset the connection
                // before it has read the refusal.
                error_code drained;
                // Ends the sending side, so the client sees the end of the response. If this
                // fails, drained is set and the loop is skipped.
                stream.socket().shutdown(tcp::socket::shutdown_send, drained);
                std::array<char, 4096> sink;
                // Runs until the client closes, an error occurs or the deadline set before the
                // read passes, which bounds it.
                while (!drained)
                    std::tie(drained, std::ignore) =
                        co_await stream.async_read_some(net::buffer(sink), runtime::use_tuple);
            } else if (read_error != wire::error::end_of_stream) {
                log->debug("{}: connection closed: {}", peer_of(stream.socket()), read_error.message());
            }
            co_return;
        }
        auto response = respond(parser.get(), hub);
        // A fresh deadline for the write, so time spent reading the request does not count against
        // it.
        stream.expires_after(limits.idle_timeout);
        auto [write_error, written] = co_await wire::async_write(stream, response, runtime::use_tuple);
        if (write_error) {
            log->debug("{}: connection closed: {}", peer_of(stream.socket()), write_error.message());
            co_return;
        }
        if (!response.keep_alive()) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Accept errors that concern only the one incoming connection.
bool concerns_one_connection(const error_code& ec) {
    // After these errors serve accepts again at once; for others it first pauses a second, which
    // keeps a lasting error from spinning the loop.
    return ec == net::error::connection_aborted || ec == net::error::connection_reset ||
           ec == net::error::connection_refused;
}

}  // namespace

net::awaitable<tcp::acceptor> bind_listener(std::string address) {
    auto bound = co_await runtime::bind_tcp_listener(address);
    if (auto* error = std::get_if<std::string>(&bound))
        throw std::runtime_error(fmt::format("cannot bind the HTTP server to {}: {}", address, *error));
    co_return std::get<tcp::acceptor>(std::move(bound));
}

net::awaitable<void> serve(tcp::acceptor listener, hub::Hub& hub, Limits limits) {
    auto log = logging::get("tarnvale::http");
    auto open = std::make_shared<Occupancy>();
    for (;;) {
        // The new connection gets its own strand.
        tcp::socket socket(net::make_strand(listener.get_executor()));
        auto [ec] = co_await listener.async_accept(socket, runtime::use_tuple);
        if (ec == net::error::operation_aborted) co_return;
        if (ec && concerns_one_connection(ec)) continue;
        if (ec) {
            // Typically out of file descriptors: give connections time to end.
            log->error("accept error: {}", ec.message());
            net::steady_timer pause(listener.get_executor(), std::chrono::seconds(1));
            if (auto [cancelled] = co_await pause.async_wait(runtime::use_tuple); cancelled) co_return;
            continue;
        }
        error_code no_peer;
        const auto peer = socket.remote_endpoint(no_peer);
        if (no_peer) continue;
        // Taken before the task is spawned, so connections accepted in quick succession are
        // already counted. Without a slot, the socket closes as it leaves scope.
        auto slot = ConnectionSlot::take(open, peer.address(), limits);
        if (!slot) {
            log->debug("{}: connection refused: {} connections open, or {} from its address", peer_of(socket),
                       limits.max_connections, limits.max_connections_per_address);
            continue;
        }
        // Copied out first, because the socket is moved away in the same call that needs its
        // executor.
        auto executor = socket.get_executor();
        net::co_spawn(executor,
                      serve_connection(beast::tcp_stream(std::move(socket)), hub, limits, std::move(*slot)),
                      runtime::on_task_end(log));
    }
}

net::awaitable<void> start_status_server(hub::Hub& hub, std::string address) {
    // A failed bind throws here, before the address is logged or recorded as listening.
    auto listener = co_await bind_listener(address);
    logging::get("tarnvale::http")->info("HTTP Server listening on {}", address);
    hub.stats().listener_listening("http", address);
    co_await serve(std::move(listener), hub);
}

}  // namespace tarnvale::http
