// The loopback ceiling of fan-out: a relay that copies the bytes of one source connection to every
// subscriber connection and does nothing else: no parsing, no queue per subscriber, one thread.
//
//   fanout_ceiling [STATE_BYTES]
//
// With STATE_BYTES each subscriber also owns a block of that many bytes, allocated and filled when it
// connects, of which the relay touches two cache lines at every chunk: what a server that keeps
// state per connection pays in memory traffic, without any other work.
// Listens on two ephemeral loopback ports and prints "source=PORT subscribers=PORT". The source's bytes
// are read in chunks of up to 64 KiB, and the next chunk is read only once every subscriber has taken
// the last one: nothing is ever dropped, and a slow subscriber slows the source through TCP. Whatever a
// subscriber sends (its request) is read and thrown away.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "fanout_ceiling: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int listen_on_loopback() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0)
        die("listen");
    return fd;
}

unsigned port_of(int fd) {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    return ntohs(addr.sin_port);
}

class Relay {
public:
    explicit Relay(std::size_t state_bytes) : epoll_(epoll_create1(EPOLL_CLOEXEC)), chunk_(64 * 1024), state_bytes_(state_bytes) {
        if (epoll_ < 0) die("epoll_create1");
        std::printf("source=%u subscribers=%u\n", port_of(source_listener_), port_of(subscriber_listener_));
        std::fflush(stdout);
        watch(source_listener_, EPOLLIN, EPOLL_CTL_ADD);
        watch(subscriber_listener_, EPOLLIN, EPOLL_CTL_ADD);
    }

    [[noreturn]] void run() {
        std::array<epoll_event, 1024> events{};
        for (;;) {
            const int n = epoll_wait(epoll_, events.data(), events.size(), -1);
            if (n < 0 && errno != EINTR) die("epoll_wait");
            for (int i = 0; i < n; ++i) dispatch(events[i].data.fd, events[i].events);
        }
    }

private:
    struct Subscriber {
        bool connected = false;
        bool behind = false;     // has not yet taken the whole current chunk
        bool waiting = false;    // its socket was full: EPOLLOUT is armed
        std::size_t taken = 0;   // bytes of the current chunk written to it
        std::size_t slot = 0;    // index in subscribers_
        std::unique_ptr<std::uint8_t[]> state;  // STATE_BYTES of its own, if asked for
    };

    void watch(int fd, std::uint32_t events, int op) {
        epoll_event ev{.events = events, .data = {.fd = fd}};
        if (epoll_ctl(epoll_, op, fd, &ev) != 0) die("epoll_ctl");
    }

    void dispatch(int fd, std::uint32_t events) {
        if (fd == source_listener_) return accept_source();
        if (fd == subscriber_listener_) return accept_subscribers();
        if (fd == source_) return read_source();
        if (static_cast<std::size_t>(fd) >= table_.size() || !table_[fd].connected) return;  // closed earlier
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            char sink[512];
            const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return remove(fd);
        }
        if (events & EPOLLOUT) write_rest(fd);
    }

    void accept_source() {
        const int fd = accept4(source_listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (source_ >= 0) close(source_);  // the newest source wins
        source_ = fd;
        watch(source_, behind_ == 0 ? EPOLLIN : 0u, EPOLL_CTL_ADD);
    }

    void accept_subscribers() {
        for (;;) {
            const int fd = accept4(subscriber_listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (static_cast<std::size_t>(fd) >= table_.size()) table_.resize(fd + 1);
            // A newcomer starts with the next chunk.
            table_[fd] = {.connected = true, .behind = false, .waiting = false, .taken = chunk_size_, .slot = subscribers_.size(),
                          .state = state_bytes_ >= 128 ? std::make_unique<std::uint8_t[]>(state_bytes_) : nullptr};
            subscribers_.push_back(fd);
            watch(fd, EPOLLIN, EPOLL_CTL_ADD);
        }
    }

    void read_source() {
        const ssize_t n = recv(source_, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            close(source_);
            source_ = -1;
            return;
        }
        chunk_size_ = static_cast<std::size_t>(n);
        for (std::size_t i = 0; i < subscribers_.size();) {
            const int fd = subscribers_[i];
            table_[fd].taken = 0;
            if (const auto& state = table_[fd].state) ++state[0], ++state[state_bytes_ / 2];
            if (!table_[fd].behind) table_[fd].behind = true, ++behind_;
            // write_rest may remove the subscriber, which moves the last one into this slot.
            if (write_rest(fd)) ++i;
        }
        if (behind_ > 0) watch(source_, 0, EPOLL_CTL_MOD);
    }

    // Writes what the subscriber still lacks of the chunk; false when it was removed.
    bool write_rest(int fd) {
        Subscriber& sub = table_[fd];
        while (sub.taken < chunk_size_) {
            const ssize_t n = send(fd, chunk_.data() + sub.taken, chunk_size_ - sub.taken, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) {
                if (!sub.waiting) sub.waiting = true, watch(fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
                return true;
            }
            if (n < 0) {
                remove(fd);
                return false;
            }
            sub.taken += static_cast<std::size_t>(n);
        }
        if (sub.waiting) sub.waiting = false, watch(fd, EPOLLIN, EPOLL_CTL_MOD);
        caught_up(sub);
        return true;
    }

    void caught_up(Subscriber& sub) {
        if (!sub.behind) return;
        sub.behind = false;
        if (--behind_ == 0 && source_ >= 0) watch(source_, EPOLLIN, EPOLL_CTL_MOD);
    }

    void remove(int fd) {
        Subscriber& sub = table_[fd];
        caught_up(sub);
        const int last = subscribers_.back();
        subscribers_[sub.slot] = last;
        table_[last].slot = sub.slot;
        subscribers_.pop_back();
        sub = {};
        close(fd);
    }

    const int epoll_;
    const int source_listener_ = listen_on_loopback();
    const int subscriber_listener_ = listen_on_loopback();
    int source_ = -1;
    std::vector<std::uint8_t> chunk_;
    const std::size_t state_bytes_;
    std::size_t chunk_size_ = 0;
    std::size_t behind_ = 0;  // subscribers still taking the current chunk
    std::vector<int> subscribers_;
    std::vector<Subscriber> table_;  // by file descriptor
};

}  // namespace

int main(int argc, char** argv) { Relay(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0).run(); }
