#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <span>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/logging.hpp"
#include "hub/hub.hpp"
#include "runtime/address.hpp"
#include "runtime/text.hpp"
#include "sources/sources.hpp"
#include "caster/caster.hpp"

namespace tarnvale::caster {

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Bytes = std::span<const std::uint8_t>;
constexpr auto as_tuple = net::as_tuple(net::use_awaitable);

constexpr std::string_view upload_response = "HTTP/1.1 200 OK\r\n\r\n";
constexpr std::string_view source_response = "ICY 200 OK\r\n";
constexpr std::string_view crlf = "\r\n";
// Ends a chunked response.
constexpr std::string_view last_chunk = "0\r\n\r\n";

// What every connection of one caster shares, read-only.
struct Caster {
    CasterOptions options;
    hub::Hub& hub;  // its first io thread runs the tasks not bound to a connection
    std::shared_ptr<spdlog::logger> log;
};

// The current time as HTTP writes it: "Mon, 01 Jan 2024 00:00:00 GMT".
std::string http_date() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[40];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return date;
}

std::string download_response(bool ntrip2) {
    if (!ntrip2) return fmt::format("ICY 200 OK\r\nDate: {}\r\n\r\n", http_date());
    return fmt::format(
        "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\nCache-Control: no-store\r\n"
        "Transfer-Encoding: chunked\r\nDate: {}\r\n\r\n",
        http_date());
}

// A name that a record cannot carry (a field separator or a control character) is left out:
// it would break the table for every client.
bool fits_a_record(std::string_view mountpoint) {
    const auto breaks_a_record = [](char c) { return c == ';' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    return !mountpoint.empty() && std::ranges::none_of(mountpoint, breaks_a_record);
}

// One STR record per listed mountpoint, in name order; positions to 0.01 degree, 0.00 when unknown.
std::string sourcetable_response(const sources::SourceRegistry& registry, bool ntrip2) {
    std::map<std::string, std::optional<sources::StationPosition>, std::less<>> listed;
    for (auto& [mountpoint, last_data] : registry.copy_source_table())
        if (fits_a_record(mountpoint)) listed.emplace(mountpoint, registry.get_position(mountpoint));
    std::string body;
    for (const auto& [mountpoint, position] : listed)
        fmt::format_to(std::back_inserter(body), "STR;{0};{0};RTCM 3;;0;;;;{1:.2f};{2:.2f};0;0;tarnvale;none;B;N;0;\r\n",
                       mountpoint, position ? position->latitude : 0.0, position ? position->longitude : 0.0);
    body += "ENDSOURCETABLE\r\n";
    return fmt::format("{}Server: tarnvale\r\nDate: {}\r\nConnection: close\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                       ntrip2 ? "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\n" : "SOURCETABLE 200 OK\r\n", http_date(),
                       ntrip2 ? "gnss/sourcetable" : "text/plain", body.size(), body);
}

std::string_view as_text(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
Bytes as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// One read's bytes. Connections wait until their socket is readable and then read into this
// buffer without suspending, so an idle connection holds no buffer of its own. Valid only
// until the reading coroutine next suspends. A read becomes one batch and every subscriber
// one write per batch: under a fast stream 64 KiB reads halve the writes against 10 KiB.
std::span<std::uint8_t> read_buffer() {
    thread_local std::array<std::uint8_t, 64 * 1024> buffer;
    return buffer;
}

// The rest of a refused request's head that did not end in its own read is not waited for
// beyond one read's size.
constexpr std::size_t longest_head_rest = 64 * 1024;

// An accepted request the connection acts on, or the end of the connection.
struct Upload {
    std::string mountpoint;
    std::vector<std::uint8_t> data;  // stream bytes behind the header block in the same read
    std::string_view response;
    bool chunked = false;
};
struct Download {
    std::string mountpoint;
    bool ntrip2 = false;
};
struct Sourcetable {
    bool ntrip2 = false;
};
struct End {};
using Event = std::variant<Upload, Download, Sourcetable, End>;

enum class WriteStatus { done, failed, timed_out, cancelled };

// One accepted connection. Lives in its task's coroutine frame; the reader and the forwarder
// are child coroutines of that task on the connection's io thread, so they may share members.
class Connection {
public:
    Connection(tcp::socket socket, std::string peer, std::shared_ptr<const Caster> caster)
        : socket_(std::move(socket)),
          peer_(std::move(peer)),
          caster_(std::move(caster)),
          log_(caster_->log),
          read_timer_(socket_.get_executor()),
          write_timer_(socket_.get_executor()) {}

    net::awaitable<void> run() {
        log_->info("TCP client connected from {}", peer_);
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
        // A batch must leave at once, not wait for the ACK of the one before it.
        if (!ec) socket_.set_option(tcp::no_delay(true), ec);
        request_deadline_ = Clock::now() + caster_->options.request_timeout;
        for (bool open = !ec; open;) {
            Event event;
            if (subscription_)
                event = std::visit([](auto&& e) { return Event(std::move(e)); },
                                   co_await (next_request() || forward()));
            else
                event = co_await next_request();
            if (auto* upload = std::get_if<Upload>(&event))
                open = co_await mount(std::move(*upload));
            else if (auto* download = std::get_if<Download>(&event))
                open = co_await subscribe(std::move(*download));
            else if (const auto* sourcetable = std::get_if<Sourcetable>(&event)) {
                co_await send_sourcetable(sourcetable->ntrip2);
                open = false;  // the table is the whole answer
            } else {
                open = false;
            }
        }
        end();
    }

private:
    enum class Role { none, source, subscriber };

    struct Subscription {
        std::string mountpoint;
        sources::BatchReceiver receiver;
    };

    // Reads until an accepted request or the end of the connection. Stream data is ingested
    // and a subscriber's own bytes (rovers report their position) are dropped on the way.
    net::awaitable<Event> next_request() {
        for (;;) {
            boost::system::error_code ec;
            if (role_ == Role::none) {
                read_timer_.expires_at(request_deadline_);
                auto r = co_await (socket_.async_wait(tcp::socket::wait_read, as_tuple) ||
                                   read_timer_.async_wait(as_tuple));
                if (r.index() == 1) {
                    if (std::get<0>(std::get<1>(r))) co_return End{};  // stopped
                    log_->info("Closing connection from {}: no accepted request within {} s", peer_,
                               runtime::seconds_text(caster_->options.request_timeout));
                    co_return End{};
                }
                ec = std::get<0>(std::get<0>(r));
            } else {
                std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_read, as_tuple);
            }
            if (ec == net::error::operation_aborted) co_return End{};

            const auto buffer = read_buffer();
            std::size_t n = 0;
            if (!ec) n = socket_.read_some(net::buffer(buffer.data(), buffer.size()), ec);
            if (ec == net::error::would_block) continue;
            if (ec == net::error::eof) {
                log_->trace("Connection closed by client");
                co_return End{};
            }
            if (ec) {
                log_->error("Failed to read from socket: {}", ec.message());
                co_return End{};
            }
            if (auto event = on_read(buffer.first(n))) co_return std::move(*event);
        }
    }

    // Decides what one read means. Runs without suspending: `bytes` lives in the read buffer.
    std::optional<Event> on_read(std::span<std::uint8_t> bytes) {
        // A chunked body is framed to its end: what looks like a request inside it is data.
        if (dechunker_) return receive(bytes) ? std::nullopt : std::optional<Event>(End{});
        if (head_rest_) {
            const auto in_head = head_rest_->take(as_text(bytes));
            log_->debug("Dropped {} bytes of a refused request from {}", in_head, peer_);
            if (head_rest_->found() || head_rest_->taken() > longest_head_rest) head_rest_.reset();
            bytes = bytes.subspan(in_head);
            if (bytes.empty()) return std::nullopt;
        }
        if (const auto kind = request_kind(as_text(bytes))) {
            auto event = on_request(*kind, bytes);
            // A source stays a source after a refused request. The rest of its head is header
            // lines, not stream data, and may hold the credentials: it is dropped, not dumped.
            if (!event && role_ == Role::source) {
                HeadEnd end;
                end.take(as_text(bytes));
                if (!end.found()) head_rest_ = end;
            }
            return event;
        }
        switch (role_) {
            case Role::source:
                ingest(bytes);
                return std::nullopt;
            case Role::subscriber:
                log_->debug("Ignored {} bytes from subscriber {}", bytes.size(), peer_);
                return std::nullopt;
            case Role::none:
                break;
        }
        return End{};
    }

    // A refused upload changes nothing; a refused download ends the connection.
    std::optional<Event> on_request(RequestKind kind, Bytes bytes) {
        const auto text = as_text(bytes);
        const auto& credentials = caster_->options.credentials;
        const auto upload = [&](CasterRequest& request, std::string_view response) {
            const auto data = bytes.subspan(request.head_size);
            return Upload{std::move(request.mountpoint), {data.begin(), data.end()}, response, request.chunked};
        };
        if (kind == RequestKind::source) {
            auto parsed = parse_source_request(text, credentials.password);
            if (auto* request = std::get_if<CasterRequest>(&parsed)) return upload(*request, source_response);
            return std::nullopt;
        }
        auto parsed = parse_request(text, credentials);
        if (auto* request = std::get_if<CasterRequest>(&parsed)) {
            if (kind == RequestKind::download) return Download{std::move(request->mountpoint), request->ntrip2};
            return upload(*request, upload_response);
        }
        if (kind == RequestKind::upload) return std::nullopt;
        if (const auto* sourcetable = std::get_if<SourcetableRequest>(&parsed)) return Sourcetable{sourcetable->ntrip2};
        return End{};
    }

    // Stream data of the source, de-chunked first when its body is chunked. False when the
    // connection is to end.
    bool receive(std::span<std::uint8_t> bytes) {
        if (!dechunker_) {
            ingest(bytes);
            return true;
        }
        const auto decoded = dechunker_->decode(bytes);
        if (decoded.body_size > 0) ingest(bytes.first(decoded.body_size));
        if (decoded.error) {
            log_->error("Closing source {}: malformed chunked body: {}", peer_, describe(*decoded.error));
            return false;
        }
        if (!dechunker_->finished()) return true;
        log_->info("Source {} ended its chunked body", peer_);
        return false;
    }

    void ingest(Bytes bytes) {
        if (log_->should_log(spdlog::level::debug)) log_->debug("Received [{:02x}]", fmt::join(bytes, ", "));
        caster_->hub.ingest(mountpoint_, bytes);
    }

    // An accepted upload request. The bookkeeping comes first, so a client that has the
    // response is listed. False when the connection is to end.
    net::awaitable<bool> mount(Upload upload) {
        log_->info("Source {} mounted at {}", peer_, upload.mountpoint);
        caster_->hub.registry().touch_source(upload.mountpoint);
        role_ = Role::source;
        mountpoint_ = upload.mountpoint;
        if (upload.chunked)
            dechunker_.emplace();
        else
            dechunker_.reset();
        if (!uplinks_.contains(upload.mountpoint))
            if (auto tasks = caster_->hub.start_uplink(upload.mountpoint))
                uplinks_.emplace(upload.mountpoint, std::move(*tasks));
        if (!co_await respond(upload.response)) co_return false;
        co_return upload.data.empty() || receive(upload.data);
    }

    // An accepted download request; any earlier forwarder has stopped. The subscription comes
    // first, so a client that has the response misses nothing. False when the connection is
    // to end.
    net::awaitable<bool> subscribe(Download download) {
        log_->info("Subscriber {} connected to {}", peer_, download.mountpoint);
        auto& registry = caster_->hub.registry();
        // The connection now receives this mountpoint only, so it counts for this one only.
        if (subscription_) registry.remove_subscriber(subscription_->mountpoint);
        subscription_.emplace(
            Subscription{download.mountpoint, registry.subscribe(download.mountpoint, socket_.get_executor())});
        registry.add_subscriber(download.mountpoint);
        role_ = Role::subscriber;
        mountpoint_ = std::move(download.mountpoint);
        const auto response = download_response(download.ntrip2);
        const bool open = co_await respond(response);
        chunked_response_open_ = download.ntrip2;
        co_return open;
    }

    // Sends the sourcetable and shuts the sending side: the connection ends after it.
    net::awaitable<void> send_sourcetable(bool ntrip2) {
        const auto table = sourcetable_response(caster_->hub.registry(), ntrip2);
        if (!co_await respond(table)) co_return;
        log_->info("Sent the sourcetable to {}", peer_);
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }

    // Writes a response after whatever a stopped forwarder left unsent, and after the last
    // chunk of a chunked response before it. False when the connection is to end.
    net::awaitable<bool> respond(std::string_view response) {
        const auto end_of_chunks = std::exchange(chunked_response_open_, false) ? last_chunk : std::string_view();
        std::size_t written = 0;
        auto status = co_await write_unsent();
        if (status == WriteStatus::done || status == WriteStatus::failed) {
            const Bytes pieces[] = {as_bytes(end_of_chunks), as_bytes(response)};
            status = co_await write(pieces, written);
        }
        if (status != WriteStatus::timed_out) co_return true;  // write errors surface at the next read
        log_->error("Failed to write to socket: stalled for {} s", runtime::seconds_text(caster_->options.write_timeout));
        co_return false;
    }

    // The subscriber forwarder: copies each batch of the subscription to the socket. Returns
    // only to end the connection (lag, closed channel, stuck client) or when stopped.
    net::awaitable<Event> forward() {
        for (;;) {
            if (!unsent_) {
                auto next = co_await subscription_->receiver.recv();
                if (const auto* skipped = std::get_if<runtime::Skipped>(&next)) {
                    // Its stream has a hole; ending the connection makes the client reconnect.
                    log_->error("Subscriber {} disconnected: channel lagged by {}", peer_, skipped->count);
                    co_return End{};
                }
                if (std::holds_alternative<runtime::Closed>(next)) {
                    log_->error("Subscriber {} disconnected: channel closed", peer_);
                    co_return End{};
                }
                auto batch = std::get<rtcm::SharedBatch>(std::move(next));
                chunk_head_.clear();
                if (chunked_response_open_) {
                    // An empty chunk would end the response.
                    if (batch->bytes.empty()) continue;
                    fmt::format_to(std::back_inserter(chunk_head_), "{:x}\r\n", batch->bytes.size());
                }
                unsent_ = std::move(batch);
                unsent_from_ = 0;
            }
            switch (co_await write_unsent()) {
                case WriteStatus::timed_out:
                    log_->error("Subscriber {} disconnected: write stalled for {} s", peer_,
                                runtime::seconds_text(caster_->options.write_timeout));
                    co_return End{};
                case WriteStatus::cancelled:
                    co_return End{};
                case WriteStatus::done:
                case WriteStatus::failed:  // a dead client is noticed by the read side
                    break;
            }
        }
    }

    // Writes the rest of the batch being forwarded, in its chunk framing if it has one. A
    // stopped forwarder leaves the rest here, so the client never sees a frame cut short by a
    // change of request.
    net::awaitable<WriteStatus> write_unsent() {
        if (!unsent_) co_return WriteStatus::done;
        const Bytes chunked[] = {as_bytes(chunk_head_), unsent_->bytes, as_bytes(crlf)};
        const auto pieces = chunk_head_.empty() ? std::span<const Bytes>(chunked).subspan(1, 1) : chunked;
        const auto status = co_await write(pieces, unsent_from_);
        if (status != WriteStatus::cancelled) unsent_.reset();
        co_return status;
    }

    // Writes `pieces` (at most three) from byte `written` on, advancing `written`, unless the
    // client takes nothing for the write timeout: a stall ends the connection, a slow transfer
    // does not. Shared buffers go to the socket as they are, gathered into one write; a client
    // that keeps up never costs a wait.
    net::awaitable<WriteStatus> write(std::span<const Bytes> pieces, std::size_t& written) {
        std::size_t total = 0;
        for (const auto piece : pieces) total += piece.size();
        while (written < total) {
            std::array<net::const_buffer, 3> buffers;
            std::size_t skip = written, count = 0;
            for (const auto piece : pieces) {
                if (skip >= piece.size()) {
                    skip -= piece.size();
                    continue;
                }
                buffers.at(count++) = net::buffer(piece.data() + skip, piece.size() - skip);
                skip = 0;
            }
            boost::system::error_code ec;
            written += socket_.write_some(buffers, ec);
            if (!ec) continue;
            if (ec != net::error::would_block) co_return WriteStatus::failed;
            write_timer_.expires_after(caster_->options.write_timeout);
            auto r = co_await (socket_.async_wait(tcp::socket::wait_write, as_tuple) ||
                               write_timer_.async_wait(as_tuple));
            const auto [wait_ec] = std::visit([](auto t) { return t; }, r);
            if (wait_ec == net::error::operation_aborted) co_return WriteStatus::cancelled;
            if (r.index() == 1) co_return WriteStatus::timed_out;
            if (wait_ec) co_return WriteStatus::failed;
        }
        co_return WriteStatus::done;
    }

    void end() {
        for (const auto& [mountpoint, tasks] : uplinks_) {
            tasks.feeder.abort();
            tasks.publisher.abort();
        }
        auto& registry = caster_->hub.registry();
        if (role_ == Role::source) registry.remove_source(mountpoint_);
        if (subscription_) registry.remove_subscriber(subscription_->mountpoint);
        log_->info("TCP client disconnected from {}", peer_);
    }

    tcp::socket socket_;
    const std::string peer_;
    const std::shared_ptr<const Caster> caster_;
    const std::shared_ptr<spdlog::logger> log_;

    Role role_ = Role::none;
    std::string mountpoint_;  // of the role
    Clock::time_point request_deadline_;
    std::optional<Subscription> subscription_;
    std::optional<Dechunker> dechunker_;  // of a source whose body is chunked
    std::optional<HeadEnd> head_rest_;    // of a refused request whose head is still coming
    // An NTRIP 2.0 download response has begun: batches go as chunks until the next response.
    bool chunked_response_open_ = false;
    rtcm::SharedBatch unsent_;
    std::string chunk_head_;  // the size line of the unsent batch's chunk, when chunked
    std::size_t unsent_from_ = 0;
    std::map<std::string, mqtt::UplinkTasks, std::less<>> uplinks_;
    net::steady_timer read_timer_;
    net::steady_timer write_timer_;
};

net::awaitable<void> listen(std::string address, std::shared_ptr<const Caster> caster) {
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
        pause.expires_after(caster->options.bind_retry);
        co_await pause.async_wait(net::use_awaitable);
    }
    log->info("TCP Server listening on {}", address);

    for (;;) {
        // The new connection's tasks all run on one io thread, so they never run at once.
        tcp::socket socket(caster->hub.threads().next_executor());
        auto [ec] = co_await acceptor->async_accept(socket, as_tuple);
        if (ec == net::error::operation_aborted) co_return;
        if (ec == net::error::connection_aborted) continue;  // the client gave up in the queue
        if (ec) {
            log->error("Failed to accept a connection: {}", ec.message());
            pause.expires_after(caster->options.accept_pause);
            co_await pause.async_wait(net::use_awaitable);
            continue;
        }
        const auto remote = socket.remote_endpoint(ec);
        if (ec) continue;  // already gone
        auto peer = runtime::endpoint_text(remote);
        log->trace("TCP client connected from {}", peer);
        auto connection_executor = socket.get_executor();
        net::co_spawn(
            connection_executor,
            [socket = std::move(socket), peer = std::move(peer), caster]() mutable -> net::awaitable<void> {
                Connection connection(std::move(socket), std::move(peer), std::move(caster));
                co_await connection.run();
            },
            runtime::on_task_end(log));
    }
}

}  // namespace

void start_caster(hub::Hub& hub, const std::string& address, CasterOptions options) {
    auto caster = std::make_shared<const Caster>(Caster{std::move(options), hub, logging::get("tarnvale::caster")});
    net::co_spawn(hub.threads().executor(), listen(address, caster), runtime::on_task_end(caster->log));
}

}  // namespace tarnvale::caster
