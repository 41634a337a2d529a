// Fan-out load generator: one uploader and N subscribers on loopback against a running caster.
//
//   fanout_load --upload HOST:PORT [--subscribe HOST:PORT] [--protocol caster|raw] [--mount NAME]
//               [--subscribe-mount NAME] [--subscriber-transport tcp|tls]
//               [--subscribers N] [--burst-bytes B] [--frame-bytes F] [--rate R] [--window W]
//               [--seconds S] [--server-pid PID] [--storm K] [--first-frame HEX] [--gga SENTENCE]
//
// The uploader sends bursts of probe frames (probe.hpp), R bursts a second, or with --rate 0 as fast as
// the slowest subscriber takes them, with at most W bursts in flight. "caster" uploads with an
// authenticated POST request first; "raw" pushes bare bytes (a relay's raw input port). Subscribers
// always send an authenticated GET request and skip whatever answer precedes the first frame. They read
// --subscribe-mount (by default the uploaded mountpoint), say a stream the server derives from it.
// With --storm K, K more subscribers connect all at once when the measurement starts: the figures
// then say how long until every one of them had its first frame, while the latency and loss figures
// stay those of the N subscribers connected before.
// With "tls" they speak TLS to the subscribe port (OpenSSL, the server's certificate not checked).
// With --first-frame the uploader sends that frame (a station position, say) before any probe, and
// with --gga the subscribers report that position in an "Ntrip-GGA" header (rovers of a mountpoint
// that picks their nearest base).
// Credentials come from TVL_AUTH_USERNAME (default "admin") and TVL_AUTH_PASSWORD, as for the hub.
//
// Prints one line of key=value figures on standard output; progress and errors go to standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "probe.hpp"
#include "runtime/base64.hpp"

namespace {

using namespace fanout;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

struct Options {
    sockaddr_in upload{};
    sockaddr_in subscribe{};
    bool caster_upload = true;
    std::string mount = "BENCH";
    std::string subscribe_mount;  // empty: the uploaded mountpoint
    bool tls_subscribers = false;
    std::size_t subscribers = 100;
    std::size_t burst_bytes = 2048;
    std::size_t frame_bytes = 512;
    double rate = 1;          // bursts per second; 0 means as fast as the subscribers take them
    std::size_t window = 32;  // bursts sent but not yet whole at every subscriber, at the most
    double seconds = 10;
    pid_t server_pid = 0;
    std::size_t storm = 0;  // subscribers joining all at once when the measurement starts
    std::vector<std::uint8_t> first_frame;
    std::string gga;
};

sockaddr_in parse_address(std::string_view text) {
    const auto colon = text.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    unsigned port = 0;
    const std::string host(text.substr(0, colon == std::string_view::npos ? 0 : colon));
    const auto port_text = text.substr(colon + 1);
    if (colon == std::string_view::npos || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec != std::errc{} ||
        port == 0 || port > 65535)
        fail("not an IPv4 HOST:PORT: " + std::string(text));
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

template <class Number>
Number parse_number(std::string_view name, std::string_view text, int base = 10) {
    Number value{};
    std::from_chars_result result;
    if constexpr (std::is_integral_v<Number>) result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    else result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size())
        fail("bad number for " + std::string(name) + ": " + std::string(text));
    return value;
}

std::vector<std::uint8_t> parse_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(parse_number<std::uint8_t>("--first-frame", text.substr(i, 2), 16));
    if (text.size() % 2 != 0) fail("--first-frame: an odd number of hex digits");
    return bytes;
}

Options parse_options(int argc, char** argv) {
    Options o;
    bool have_subscribe = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) fail("missing value for " + std::string(name));
        const std::string_view value = argv[i + 1];
        if (name == "--upload") o.upload = parse_address(value);
        else if (name == "--subscribe") o.subscribe = parse_address(value), have_subscribe = true;
        else if (name == "--protocol" && (value == "caster" || value == "raw")) o.caster_upload = value == "caster";
        else if (name == "--mount") o.mount = value;
        else if (name == "--subscribe-mount") o.subscribe_mount = value;
        else if (name == "--subscriber-transport" && (value == "tcp" || value == "tls")) o.tls_subscribers = value == "tls";
        else if (name == "--subscribers") o.subscribers = parse_number<std::size_t>(name, value);
        else if (name == "--burst-bytes") o.burst_bytes = parse_number<std::size_t>(name, value);
        else if (name == "--frame-bytes") o.frame_bytes = parse_number<std::size_t>(name, value);
        else if (name == "--rate") o.rate = parse_number<double>(name, value);
        else if (name == "--window") o.window = parse_number<std::size_t>(name, value);
        else if (name == "--seconds") o.seconds = parse_number<double>(name, value);
        else if (name == "--server-pid") o.server_pid = parse_number<pid_t>(name, value);
        else if (name == "--storm") o.storm = parse_number<std::size_t>(name, value);
        else if (name == "--first-frame") o.first_frame = parse_hex(value);
        else if (name == "--gga") o.gga = value;
        else fail("unknown option " + std::string(name) + " " + std::string(value));
    }
    if (o.upload.sin_port == 0) fail("--upload HOST:PORT is required");
    if (!have_subscribe) o.subscribe = o.upload;
    if (o.subscribe_mount.empty()) o.subscribe_mount = o.mount;
    if (o.frame_bytes < min_frame || o.frame_bytes > max_frame || o.burst_bytes % o.frame_bytes != 0)
        fail("--frame-bytes must be " + std::to_string(min_frame) + " to " + std::to_string(max_frame) +
             " and divide --burst-bytes");
    if (o.subscribers == 0 || o.seconds <= 0 || o.rate < 0 || o.window == 0) fail("values out of range");
    return o;
}

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

std::string request(std::string_view method, std::string_view mount, std::string_view gga = {}) {
    const auto credentials =
        tarnvale::runtime::base64_encode(env_or("TVL_AUTH_USERNAME", "admin") + ":" + env_or("TVL_AUTH_PASSWORD", ""));
    return std::string(method) + " /" + std::string(mount) + " HTTP/1.1\r\nUser-Agent: NTRIP fanout_load\r\n" +
           (gga.empty() ? std::string() : "Ntrip-GGA: " + std::string(gga) + "\r\n") + "Authorization: Basic " +
           credentials + "\r\n\r\n";
}

// CPU time and memory of the server process, from /proc.
struct ProcessSample {
    double cpu_seconds = 0;
    std::uint64_t rss_kib = 0;
    std::uint64_t peak_rss_kib = 0;
};

ProcessSample sample_process(pid_t pid) {
    ProcessSample sample;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) fail("server process " + std::to_string(pid) + " is gone");
    // Fields after the parenthesised command name: state is field 3, utime 14, stime 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number)
        if (number >= 14) ticks += std::stod(field);
    sample.cpu_seconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) sample.rss_kib = std::stoull(line.substr(6));
        if (line.starts_with("VmHWM:")) sample.peak_rss_kib = std::stoull(line.substr(6));
    }
    return sample;
}

// Starts the server's peak RSS afresh from its current RSS, so that a peak reached before the
// measurement (a password hash at start-up, say) is not charged to the subscribers.
void reset_peak_rss(pid_t pid) {
    std::ofstream clear_refs("/proc/" + std::to_string(pid) + "/clear_refs");
    if (!(clear_refs << "5" << std::flush)) fail("cannot reset the peak RSS of server process " + std::to_string(pid));
}

double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~FileDescriptor() { reset(); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

FileDescriptor tcp_socket(bool nonblocking) {
    FileDescriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
    if (fd.get() < 0) fail(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// What the last TLS call on a subscriber's connection failed with.
std::string tls_error() {
    char text[256] = "closed";
    if (const auto code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    return text;
}

struct Subscriber {
    enum class State { idle, connecting, handshaking, receiving, closed };
    FileDescriptor fd;
    std::unique_ptr<SSL, SslFree> tls;  // over fd, for a TLS subscriber
    State state = State::idle;
    bool ready = false;  // a probe has arrived
    bool storm = false;  // joined in the storm: counted only for the time it took to join
    FrameScanner scanner;
    std::array<std::uint8_t, max_frame> carry{};
    std::size_t carry_size = 0;
    std::uint64_t next_frame = 0;  // measured frame number expected next
    std::uint64_t next_burst = 0;  // first burst not yet counted as whole
};

class LoadRun {
public:
    explicit LoadRun(Options options)
        : o_(std::move(options)), frames_per_burst_(o_.burst_bytes / o_.frame_bytes), subscribers_(o_.subscribers + o_.storm),
          epoll_(epoll_create1(EPOLL_CLOEXEC)), scratch_(max_frame + 64 * 1024) {
        if (epoll_.get() < 0) fail(std::string("epoll_create1: ") + std::strerror(errno));
        if (o_.tls_subscribers) {
            tls_context_.reset(SSL_CTX_new(TLS_client_method()));
            if (!tls_context_) fail("SSL_CTX_new: " + tls_error());
            SSL_CTX_set_verify(tls_context_.get(), SSL_VERIFY_NONE, nullptr);
        }
    }

    void run() {
        connect_uploader();
        if (o_.server_pid) {
            stream_alone();
            reset_peak_rss(o_.server_pid);
            before_ = sample_process(o_.server_pid);
        }
        join_deadline_ = now_ns() + 120'000'000'000u;
        std::array<epoll_event, 1024> events{};
        for (advance(now_ns()); phase_ != Phase::finished; advance(now_ns())) {
            const int n = epoll_wait(epoll_.get(), events.data(), events.size(), wait_ms());
            if (n < 0 && errno != EINTR) fail(std::string("epoll_wait: ") + std::strerror(errno));
            for (int i = 0; i < n; ++i) dispatch(events[i]);
        }
        report();
    }

private:
    enum class Phase { joining, measuring, draining, finished };
    static constexpr std::uint64_t uploader_key = ~std::uint64_t{0};
    static constexpr std::size_t joins_in_flight = 1024;
    static constexpr std::uint64_t drain_limit_ns = 10'000'000'000;

    void connect_uploader() {
        uploader_ = tcp_socket(false);
        if (connect(uploader_.get(), reinterpret_cast<const sockaddr*>(&o_.upload), sizeof o_.upload) != 0)
            fail(std::string("uploader connect: ") + std::strerror(errno));
        if (o_.caster_upload) {
            const timeval limit{.tv_sec = 10, .tv_usec = 0};
            setsockopt(uploader_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            const std::string post = request("POST", o_.mount);
            if (send(uploader_.get(), post.data(), post.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(post.size()))
                fail("uploader: request not sent");
            constexpr std::string_view accepted = "HTTP/1.1 200 OK\r\n\r\n";
            std::string answer;
            char byte = 0;
            while (answer.size() < accepted.size() && recv(uploader_.get(), &byte, 1, 0) == 1) answer += byte;
            if (answer != accepted) fail("uploader: upload not accepted");
        }
        if (!o_.first_frame.empty()) {
            if (send(uploader_.get(), o_.first_frame.data(), o_.first_frame.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(o_.first_frame.size()))
                fail("uploader: first frame not sent");
            pause_ms(2000);  // a server may take a while to learn what it says (a position: a second)
        }
        if (fcntl(uploader_.get(), F_SETFL, O_NONBLOCK) != 0) fail(std::string("fcntl: ") + std::strerror(errno));
        watch(uploader_.get(), EPOLLIN, uploader_key, EPOLL_CTL_ADD);
    }

    // The source streams at the run's load with no subscriber yet, so that what the server holds for
    // the source itself (its reads, its first batches) is in the baseline and not counted against
    // the subscribers: one burst, or at saturation four windows back to back. Done once the server
    // has read every byte.
    void stream_alone() {
        const std::uint64_t bursts = o_.rate > 0 ? 1 : 4 * o_.window;
        for (std::uint64_t b = 0; b < bursts; ++b)
            for (std::size_t i = 0; i < frames_per_burst_; ++i)
                append_probe(outbox_, o_.frame_bytes, {.kind = Kind::warm_up, .sent_ns = now_ns()});
        for (std::size_t sent = 0; sent < outbox_.size();) {
            const ssize_t n = send(uploader_.get(), outbox_.data() + sent, outbox_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) fail(std::string("uploader send: ") + std::strerror(errno));
            sent += static_cast<std::size_t>(n);
        }
        outbox_.clear();
        const std::uint64_t deadline = now_ns() + 10'000'000'000u;
        while (unread_by_server() > 0 && now_ns() < deadline) pause_ms(10);
        pause_ms(100);  // the last read's batch is handled right after the read
    }

    // Bytes of the upload waiting in the server's receive queue, from the kernel's socket tables.
    std::uint64_t unread_by_server() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(uploader_.get(), reinterpret_cast<sockaddr*>(&local), &size);
        const unsigned server_port = ntohs(o_.upload.sin_port), uploader_port = ntohs(local.sin_port);
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            std::string line, slot, local_address, remote_address, state, queues;
            std::getline(in, line);
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                fields >> slot >> local_address >> remote_address >> state >> queues;
                const auto port = [](const std::string& address) { return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16); };
                if (port(local_address) == server_port && port(remote_address) == uploader_port)
                    return std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
            }
        }
        return 0;
    }

    static void pause_ms(long ms) {
        const timespec pause{.tv_sec = ms / 1000, .tv_nsec = ms % 1000 * 1'000'000};
        nanosleep(&pause, nullptr);
    }

    void watch(int fd, std::uint32_t events, std::uint64_t key, int op) {
        epoll_event ev{.events = events, .data = {.u64 = key}};
        if (epoll_ctl(epoll_.get(), op, fd, &ev) != 0) fail(std::string("epoll_ctl: ") + std::strerror(errno));
    }

    int wait_ms() const {
        const std::uint64_t now = now_ns();
        return next_deadline_ <= now ? 0 : static_cast<int>((next_deadline_ - now + 999'999) / 1'000'000);
    }

    void dispatch(const epoll_event& ev) {
        if (ev.data.u64 == uploader_key) {
            if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                char sink[512];
                const ssize_t got = recv(uploader_.get(), sink, sizeof sink, 0);
                if (got == 0 || (got < 0 && errno != EAGAIN)) fail("uploader: the server closed the upload");
            }
            if (ev.events & EPOLLOUT) flush_upload();
            return;
        }
        Subscriber& sub = subscribers_[ev.data.u64];
        if (sub.state == Subscriber::State::connecting) finish_connect(sub, ev.data.u64);
        else if (sub.state == Subscriber::State::handshaking) handshake(sub, ev.data.u64);
        else if (sub.state == Subscriber::State::receiving) receive(sub);
    }

    // -- joining: connect subscribers a thousand at a time, and send warm-up probes until all receive

    void start_connects() {
        while (next_to_connect_ < o_.subscribers && joining_ < joins_in_flight) {
            start_connect(next_to_connect_++);
            ++joining_;
        }
    }

    void start_connect(std::size_t key) {
        Subscriber& sub = subscribers_[key];
        sub.fd = tcp_socket(true);
        const int rc = connect(sub.fd.get(), reinterpret_cast<const sockaddr*>(&o_.subscribe), sizeof o_.subscribe);
        if (rc != 0 && errno != EINPROGRESS) fail(std::string("subscriber connect: ") + std::strerror(errno));
        sub.state = Subscriber::State::connecting;
        watch(sub.fd.get(), EPOLLOUT, key, EPOLL_CTL_ADD);
    }

    // Every storm subscriber connects at once; the kernel's accept queue takes what it can.
    void start_storm(std::uint64_t now) {
        storm_start_ns_ = now;
        for (std::size_t key = o_.subscribers; key < subscribers_.size(); ++key) {
            subscribers_[key].storm = true;
            start_connect(key);
        }
    }

    void finish_connect(Subscriber& sub, std::uint64_t key) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(sub.fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0 && sub.storm) return drop(sub);
        if (error != 0) fail(std::string("subscriber connect: ") + std::strerror(error));
        if (o_.tls_subscribers) {
            sub.tls.reset(SSL_new(tls_context_.get()));
            if (!sub.tls || SSL_set_fd(sub.tls.get(), sub.fd.get()) != 1) fail("subscriber: SSL_new: " + tls_error());
            SSL_set_connect_state(sub.tls.get());
            sub.state = Subscriber::State::handshaking;
            return handshake(sub, key);
        }
        // A fresh socket's send buffer always takes the whole request.
        if (send(sub.fd.get(), get_request_.data(), get_request_.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(get_request_.size()))
            fail("subscriber: request not sent");
        sub.state = Subscriber::State::receiving;
        watch(sub.fd.get(), EPOLLIN, key, EPOLL_CTL_MOD);
    }

    void handshake(Subscriber& sub, std::uint64_t key) {
        const int done = SSL_do_handshake(sub.tls.get());
        if (done != 1) {
            const int wanted = SSL_get_error(sub.tls.get(), done);
            if (wanted != SSL_ERROR_WANT_READ && wanted != SSL_ERROR_WANT_WRITE)
                fail("subscriber: TLS handshake: " + tls_error());
            watch(sub.fd.get(), wanted == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT, key, EPOLL_CTL_MOD);
            return;
        }
        // One small record: a fresh connection's send buffer takes it whole.
        if (SSL_write(sub.tls.get(), get_request_.data(), static_cast<int>(get_request_.size())) !=
            static_cast<int>(get_request_.size()))
            fail("subscriber: request not sent: " + tls_error());
        sub.state = Subscriber::State::receiving;
        watch(sub.fd.get(), EPOLLIN, key, EPOLL_CTL_MOD);
    }

    // Bytes into `into`: their count, 0 when the server closed, -1 when there is nothing yet.
    ssize_t read_some(Subscriber& sub, std::span<std::uint8_t> into) {
        if (!sub.tls) {
            const ssize_t got = recv(sub.fd.get(), into.data(), into.size(), 0);
            return got < 0 && errno == EAGAIN ? -1 : std::max<ssize_t>(got, 0);
        }
        const int got = SSL_read(sub.tls.get(), into.data(), static_cast<int>(into.size()));
        if (got > 0) return got;
        return SSL_get_error(sub.tls.get(), got) == SSL_ERROR_WANT_READ ? -1 : 0;
    }

    // TLS is read a record at a time, and a readable socket may hold several: they are read
    // until it has no more.
    void receive(Subscriber& sub) {
        if (sub.storm && sub.ready && !sub.tls) {  // joined: its bytes only need draining
            if (recv(sub.fd.get(), scratch_.data(), scratch_.size(), 0) == 0) drop(sub);
            return;
        }
        while (receive_once(sub) && sub.tls) {
        }
    }

    // False when nothing was read.
    bool receive_once(Subscriber& sub) {
        std::copy_n(sub.carry.begin(), sub.carry_size, scratch_.begin());
        const ssize_t got = read_some(sub, std::span(scratch_).subspan(sub.carry_size));
        if (got < 0) return false;
        if (got == 0) {
            drop(sub);
            return false;
        }
        const std::uint64_t now = now_ns();
        const std::span<const std::uint8_t> bytes(scratch_.data(), sub.carry_size + static_cast<std::size_t>(got));
        sub.carry_size = sub.scanner.scan(bytes, [&](std::span<const std::uint8_t> frame) {
            if (const auto stamp = read_probe(frame)) on_probe(sub, *stamp, frame.size(), now);
        });
        std::copy_n(bytes.end() - static_cast<std::ptrdiff_t>(sub.carry_size), sub.carry_size, sub.carry.begin());
        return true;
    }

    void on_probe(Subscriber& sub, const Stamp& stamp, std::size_t size, std::uint64_t now) {
        if (sub.storm) {
            if (!sub.ready) ++storm_streaming_, storm_last_ns_ = now;
            sub.ready = true;
            return;
        }
        if (!sub.ready) {
            sub.ready = true;
            --joining_;
            ++ready_;
        }
        if (stamp.kind != Kind::measured) return;
        latency_.record(now - stamp.sent_ns);
        ++frames_delivered_;
        bytes_delivered_ += size;
        last_receive_ns_ = now;
        const std::uint64_t number = stamp.burst * frames_per_burst_ + stamp.index;
        if (number < sub.next_frame) ++out_of_order_;
        else sub.next_frame = number + 1;
        // Bursts passed over entirely count as whole: their frames are lost, not late.
        while (sub.next_burst < stamp.burst) count_whole(sub.next_burst++);
        if (stamp.index + 1u == stamp.count && sub.next_burst == stamp.burst) count_whole(sub.next_burst++);
    }

    void drop(Subscriber& sub) {
        if (sub.storm) {
            sub.state = Subscriber::State::closed;
            sub.fd.reset();
            ++storm_dropped_;
            return;
        }
        if (phase_ == Phase::joining) fail("a subscriber was closed by the server before the measurement");
        sub.state = Subscriber::State::closed;
        sub.tls.reset();
        sub.fd.reset();
        ++dropped_;
        --live_;
        retire_whole_bursts();
    }

    // Each warm-up probe goes to every subscriber connected so far: at their pace a server spends a small
    // part of its time on them and keeps accepting.
    std::uint64_t warm_up_period_ns() const { return std::max<std::uint64_t>(10'000'000, o_.subscribers * 50'000); }

    // -- measuring: bursts on a schedule, or as fast as the window allows

    void count_whole(std::uint64_t burst) {
        if (burst < oldest_open_burst_) return;
        ++whole_at_[burst - oldest_open_burst_];
        retire_whole_bursts();
    }

    void retire_whole_bursts() {
        while (!whole_at_.empty() && whole_at_.front() >= live_) {
            whole_at_.pop_front();
            ++oldest_open_burst_;
        }
    }

    void send_burst(std::uint64_t now) {
        for (std::size_t i = 0; i < frames_per_burst_; ++i)
            append_probe(outbox_, o_.frame_bytes,
                         {.kind = Kind::measured,
                          .burst = bursts_sent_,
                          .index = static_cast<std::uint16_t>(i),
                          .count = static_cast<std::uint16_t>(frames_per_burst_),
                          .sent_ns = now});
        ++bursts_sent_;
        whole_at_.push_back(0);
        flush_upload();
    }

    void send_warm_up(std::uint64_t now) {
        append_probe(outbox_, min_frame, {.kind = Kind::warm_up, .sent_ns = now});
        flush_upload();
    }

    void flush_upload() {
        while (outbox_sent_ < outbox_.size()) {
            const ssize_t n = send(uploader_.get(), outbox_.data() + outbox_sent_, outbox_.size() - outbox_sent_,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) break;
            if (n < 0) fail(std::string("uploader send: ") + std::strerror(errno));
            outbox_sent_ += static_cast<std::size_t>(n);
        }
        const bool pending = outbox_sent_ < outbox_.size();
        if (!pending) outbox_.clear(), outbox_sent_ = 0;
        if (pending != upload_blocked_) {
            upload_blocked_ = pending;
            watch(uploader_.get(), EPOLLIN | (pending ? EPOLLOUT : 0u), uploader_key, EPOLL_CTL_MOD);
        }
    }

    std::uint64_t scheduled_bursts() const { return static_cast<std::uint64_t>(o_.seconds * o_.rate + 0.5); }

    // Moves the run along after every wake-up and sets the next deadline.
    void advance(std::uint64_t now) {
        switch (phase_) {
        case Phase::joining:
            start_connects();
            if (ready_ == o_.subscribers) {
                start_measuring(now);
                return advance(now);
            }
            if (now >= join_deadline_) fail(join_failure());
            if (now >= next_deadline_) {
                if (!upload_blocked_ && joining_ > 0) send_warm_up(now);
                next_deadline_ = now + warm_up_period_ns();
            }
            break;
        case Phase::measuring:
            if (o_.rate > 0) {
                const auto period = static_cast<std::uint64_t>(1e9 / o_.rate);
                while (bursts_sent_ < scheduled_bursts() && now >= start_ns_ + bursts_sent_ * period) send_burst(now);
                next_deadline_ = start_ns_ + bursts_sent_ * period;
                if (bursts_sent_ == scheduled_bursts()) return start_draining(now);
            } else {
                while (!upload_blocked_ && bursts_sent_ - oldest_open_burst_ < o_.window && now < end_ns_)
                    send_burst(now);
                next_deadline_ = end_ns_;
                if (now >= end_ns_) return start_draining(now);
            }
            break;
        case Phase::draining:
            if (whole_at_.empty() || now >= next_deadline_) {
                end_ns_ = now;
                phase_ = Phase::finished;
            }
            break;
        case Phase::finished:
            break;
        }
    }

    std::string join_failure() const {
        const auto connecting = std::count_if(subscribers_.begin(), subscribers_.end(),
                                              [](const Subscriber& s) { return s.state == Subscriber::State::connecting; });
        return "only " + std::to_string(ready_) + " of " + std::to_string(o_.subscribers) +
               " subscribers received data within 120 s; " + std::to_string(connecting) + " still connecting, " +
               std::to_string(joining_ - connecting) + " connected without data";
    }

    void start_measuring(std::uint64_t now) {
        std::fprintf(stderr, "fanout_load: %zu subscribers receiving; measuring\n", ready_);
        phase_ = Phase::measuring;
        live_ = ready_;
        start_ns_ = now;
        end_ns_ = now + static_cast<std::uint64_t>(o_.seconds * 1e9);
        next_deadline_ = now;
        cpu_at_start_ = o_.server_pid ? sample_process(o_.server_pid).cpu_seconds : 0;
        own_cpu_at_start_ = own_cpu_seconds();
        if (o_.storm) start_storm(now);
    }

    void start_draining(std::uint64_t now) {
        phase_ = Phase::draining;
        next_deadline_ = now + drain_limit_ns;
        advance(now);
    }

    void report() const {
        const double elapsed = static_cast<double>(end_ns_ - start_ns_) / 1e9;
        // Sending lasts the given time; frames still on their way at its end extend it.
        const double span = std::max(o_.seconds, static_cast<double>(last_receive_ns_ - start_ns_) / 1e9);
        const std::uint64_t frames_sent = bursts_sent_ * frames_per_burst_;
        const std::uint64_t expected = frames_sent * o_.subscribers;
        std::uint64_t corrupt = 0;
        for (const auto& sub : subscribers_) corrupt += sub.scanner.corruptions();
        const auto us = [&](std::uint64_t ns) { return static_cast<double>(ns) / 1e3; };
        std::printf("subscribers=%zu bursts=%llu frames_sent=%llu delivered=%llu lost=%llu out_of_order=%llu "
                    "corrupt=%llu dropped=%llu seconds=%.3f throughput_MBps=%.3f p50_us=%.1f p99_us=%.1f max_us=%.1f "
                    "load_cpu_pct=%.1f",
                    o_.subscribers, static_cast<unsigned long long>(bursts_sent_),
                    static_cast<unsigned long long>(frames_sent), static_cast<unsigned long long>(frames_delivered_),
                    static_cast<unsigned long long>(expected - std::min(expected, frames_delivered_)),
                    static_cast<unsigned long long>(out_of_order_), static_cast<unsigned long long>(corrupt),
                    static_cast<unsigned long long>(dropped_), elapsed,
                    static_cast<double>(bytes_delivered_) / span / 1e6, us(latency_.quantile(0.50)),
                    us(latency_.quantile(0.99)), us(latency_.max()),
                    100 * (own_cpu_seconds() - own_cpu_at_start_) / elapsed);
        if (o_.storm)
            std::printf(" storm=%zu storm_streaming=%zu storm_dropped=%zu storm_seconds=%.3f", o_.storm, storm_streaming_,
                        storm_dropped_,
                        storm_streaming_ == o_.storm ? static_cast<double>(storm_last_ns_ - storm_start_ns_) / 1e9 : -1.0);
        if (o_.server_pid) {
            const ProcessSample after = sample_process(o_.server_pid);
            std::printf(" server_cpu_pct=%.1f server_rss_base_kib=%llu server_rss_peak_kib=%llu "
                        "rss_per_subscriber_kib=%.2f",
                        100 * (after.cpu_seconds - cpu_at_start_) / elapsed,
                        static_cast<unsigned long long>(before_.rss_kib),
                        static_cast<unsigned long long>(after.peak_rss_kib),
                        static_cast<double>(after.peak_rss_kib - std::min(after.peak_rss_kib, before_.rss_kib)) /
                            static_cast<double>(subscribers_.size()));
        }
        std::printf("\n");
    }

    const Options o_;
    const std::size_t frames_per_burst_;
    const std::string get_request_ = request("GET", o_.subscribe_mount, o_.gga);
    std::vector<Subscriber> subscribers_;
    FileDescriptor epoll_;
    FileDescriptor uploader_;
    std::unique_ptr<SSL_CTX, SslFree> tls_context_;  // for TLS subscribers
    std::vector<std::uint8_t> scratch_;  // one read, behind the reading subscriber's carried bytes

    Phase phase_ = Phase::joining;
    std::uint64_t next_deadline_ = 0;
    std::uint64_t join_deadline_ = 0;
    std::size_t next_to_connect_ = 0;
    std::size_t joining_ = 0;  // connecting, or connected and nothing received yet
    std::size_t ready_ = 0;
    std::size_t live_ = 0;  // receiving subscribers during the measurement

    std::vector<std::uint8_t> outbox_;
    std::size_t outbox_sent_ = 0;
    bool upload_blocked_ = false;

    std::uint64_t start_ns_ = 0;
    std::uint64_t end_ns_ = 0;
    std::uint64_t bursts_sent_ = 0;
    std::deque<std::uint32_t> whole_at_;  // per burst in flight: subscribers that have all its frames
    std::uint64_t oldest_open_burst_ = 0;

    Histogram latency_;
    std::uint64_t frames_delivered_ = 0;
    std::uint64_t bytes_delivered_ = 0;
    std::uint64_t out_of_order_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t last_receive_ns_ = 0;

    std::uint64_t storm_start_ns_ = 0;
    std::uint64_t storm_last_ns_ = 0;  // when the last storm subscriber to join had its first frame
    std::size_t storm_streaming_ = 0;
    std::size_t storm_dropped_ = 0;

    ProcessSample before_;
    double cpu_at_start_ = 0;
    double own_cpu_at_start_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        LoadRun run(parse_options(argc, argv));
        run.run();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fanout_load: %s\n", e.what());
        return 1;
    }
}
