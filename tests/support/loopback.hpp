// Loopback peers that a test plays by hand: blocking sockets, every wait with a deadline.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace tarnvale::test {

using namespace std::chrono_literals;

// Waits until `fd` is readable; false when `deadline` passes first.
inline bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
}

inline sockaddr_in loopback_address(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// One TCP connection on loopback.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd), address_(local_address(fd)) {}

    // Connects to `port`; throws when no one listens there. A small receive buffer makes a
    // client that does not read stall its sender quickly.
    explicit Connection(unsigned short port, int receive_buffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        const auto addr = loopback_address(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            const int error = errno;
            close();
            throw std::system_error(error, std::generic_category(), "connect");
        }
        address_ = local_address(fd_);
    }

    Connection(Connection&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), address_(std::move(o.address_)), pending_(std::move(o.pending_)),
          closed_(o.closed_) {}
    Connection& operator=(Connection&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
            address_ = std::move(o.address_);
            pending_ = std::move(o.pending_);
            closed_ = o.closed_;
        }
        return *this;
    }
    ~Connection() { close(); }

    // "127.0.0.1:port" of this end: how the server names a client. Kept after close.
    const std::string& address() const { return address_; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("loopback: send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Everything up to and including `terminator`; nothing when the peer closes or time runs out.
    std::optional<std::string> read_until(std::string_view terminator, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto end = pending_.find(terminator); end != std::string::npos) return take(end + terminator.size());
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // Exactly `n` bytes; fewer when the peer closes or time runs out.
    std::string read(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pending_.size() < n && fill(deadline)) {
        }
        return take(std::min(n, pending_.size()));
    }

    // Everything until the peer closes; nothing when it is still open at the deadline.
    std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) {
        }
        if (!closed_) return std::nullopt;
        return take(pending_.size());
    }

    // True once the peer has read everything sent to it (nothing left in our send queue, which
    // Nagle's algorithm may hold back, nor in its receive queue, from the kernel's socket table),
    // so the next send arrives in a read of its own; false at the deadline.
    bool wait_read_by_peer(std::chrono::milliseconds timeout = 10s) const {
        sockaddr_in local{}, remote{};
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        size = sizeof remote;
        ::getpeername(fd_, reinterpret_cast<sockaddr*>(&remote), &size);
        const auto port_of = [](const std::string& address) { return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16); };
        const auto unread = [&]() -> std::optional<unsigned long> {
            std::ifstream table("/proc/net/tcp");
            std::string line, slot, peer_side, our_side, state, queues;
            std::getline(table, line);
            while (std::getline(table, line)) {
                std::istringstream(line) >> slot >> peer_side >> our_side >> state >> queues;
                if (port_of(peer_side) == ntohs(remote.sin_port) && port_of(our_side) == ntohs(local.sin_port))
                    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
            }
            return std::nullopt;
        };
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (int i = 0; i < 10'000 && std::chrono::steady_clock::now() < deadline; ++i) {
            int unsent = -1;
            ::ioctl(fd_, SIOCOUTQ, &unsent);
            if (unsent == 0 && unread() == 0ul) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // True when the peer closes (or resets) the connection before the deadline.
    bool wait_closed(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) pending_.clear();
        return closed_;
    }

    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    // Closes with a reset instead of an orderly shutdown.
    void reset() {
        const linger abort{1, 0};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }

private:
    static std::string local_address(int fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }

    std::string take(std::size_t n) {
        auto out = pending_.substr(0, n);
        pending_.erase(0, n);
        return out;
    }

    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (closed_ || !readable(fd_, deadline)) return false;
        char buf[65536];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string address_;
    std::string pending_;
    bool closed_ = false;
};

// A connection to a loopback port; nothing when no one listens there.
inline std::optional<Connection> connect_to(unsigned short port) {
    try {
        return Connection(port);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// A listener on a free loopback port that the test accepts from by hand.
class FakeCaster {
public:
    FakeCaster() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        auto addr = loopback_address(0);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("fake caster: cannot listen");
        port_ = ntohs(addr.sin_port);
    }
    FakeCaster(const FakeCaster&) = delete;
    FakeCaster& operator=(const FakeCaster&) = delete;
    ~FakeCaster() { ::close(fd_); }

    unsigned short port() const { return port_; }

    std::optional<Connection> accept(std::chrono::milliseconds timeout = 10s) {
        if (!readable(fd_, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return std::nullopt;
        return Connection(fd);
    }

private:
    int fd_;
    unsigned short port_ = 0;
};

}  // namespace tarnvale::test
