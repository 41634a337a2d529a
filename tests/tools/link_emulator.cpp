// A slow and lossy link for whole-process tests, where the kernel has no traffic shaper: two
// TUN devices, one moved into a network namespace, and this process forwarding the IP packets
// between them after a delay with jitter (never reordering), random loss and a rate cap.
// SIGUSR1 starts a blackout (every packet dropped), SIGUSR2 ends it; SIGTERM ends the link,
// and the devices go with the process.
//
// link_emulator NETNS HOST_IF NS_IF HOST_ADDRESS NS_ADDRESS DELAY_MS JITTER_MS LOSS_PERCENT RATE_KBIT
// (RATE_KBIT 0: no cap). Prints "ready" once both ends are up.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t blackout = 0;
volatile std::sig_atomic_t stop = 0;

int open_tun(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool run(const std::string& command) {
    if (std::system(command.c_str()) == 0) return true;
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return false;
}

struct Packet {
    Clock::time_point due;
    std::vector<char> bytes;
};

// One direction of the link.
struct Direction {
    int in, out;
    std::deque<Packet> queue;
    Clock::time_point sent_until{};  // when the rate cap has sent what is queued
    Clock::time_point last_due{};
    std::size_t queued_bytes = 0;
};

struct Shape {
    std::chrono::microseconds delay, jitter;
    double loss;
    double rate_bytes_per_us;  // 0: no cap
};

// A queue that long is a link that is down in all but name: drop what comes behind it.
constexpr std::size_t max_queued_bytes = 1 << 20;

void take(Direction& d, const Shape& shape, std::mt19937& random) {
    std::vector<char> buffer(65536);
    for (int i = 0; i < 64; ++i) {
        const auto got = ::read(d.in, buffer.data(), buffer.size());
        if (got <= 0) return;
        if (blackout || std::uniform_real_distribution<>(0, 100)(random) < shape.loss) continue;
        if (d.queued_bytes + static_cast<std::size_t>(got) > max_queued_bytes) continue;
        const auto now = Clock::now();
        auto ready = now;
        if (shape.rate_bytes_per_us > 0) {
            d.sent_until = std::max(d.sent_until, now) +
                           std::chrono::microseconds(static_cast<long>(static_cast<double>(got) / shape.rate_bytes_per_us));
            ready = d.sent_until;
        }
        const auto jitter = shape.jitter.count() > 0
                                ? std::chrono::microseconds(std::uniform_int_distribution<long>(
                                      -shape.jitter.count(), shape.jitter.count())(random))
                                : std::chrono::microseconds(0);
        const auto due = std::max(ready + shape.delay + jitter, d.last_due);
        d.last_due = due;
        d.queued_bytes += static_cast<std::size_t>(got);
        d.queue.push_back({due, std::vector<char>(buffer.begin(), buffer.begin() + got)});
    }
}

void deliver(Direction& d) {
    const auto now = Clock::now();
    while (!d.queue.empty() && d.queue.front().due <= now) {
        auto& packet = d.queue.front();
        (void)!::write(d.out, packet.bytes.data(), packet.bytes.size());  // a full device drops, as a link would
        d.queued_bytes -= packet.bytes.size();
        d.queue.pop_front();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) {
        std::fprintf(stderr,
                     "usage: %s NETNS HOST_IF NS_IF HOST_ADDRESS NS_ADDRESS DELAY_MS JITTER_MS LOSS_PERCENT RATE_KBIT\n",
                     argv[0]);
        return 2;
    }
    const std::string netns = argv[1], host_if = argv[2], ns_if = argv[3], host_address = argv[4], ns_address = argv[5];
    const Shape shape{std::chrono::microseconds(std::atol(argv[6]) * 1000), std::chrono::microseconds(std::atol(argv[7]) * 1000),
                      std::atof(argv[8]), std::atof(argv[9]) * 1000 / 8 / 1e6};

    std::signal(SIGUSR1, [](int) { blackout = 1; });
    std::signal(SIGUSR2, [](int) { blackout = 0; });
    std::signal(SIGTERM, [](int) { stop = 1; });
    std::signal(SIGINT, [](int) { stop = 1; });

    const int host_fd = open_tun(host_if), ns_fd = open_tun(ns_if);
    if (host_fd < 0 || ns_fd < 0) {
        std::perror("TUN device");
        return 1;
    }
    if (!run("ip link set " + ns_if + " netns " + netns) ||
        !run("ip addr add " + host_address + " peer " + ns_address + " dev " + host_if) ||
        !run("ip link set " + host_if + " up") ||
        !run("ip -n " + netns + " addr add " + ns_address + " peer " + host_address + " dev " + ns_if) ||
        !run("ip -n " + netns + " link set " + ns_if + " up") || !run("ip -n " + netns + " link set lo up"))
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);

    std::mt19937 random(std::random_device{}());
    Direction up{ns_fd, host_fd}, down{host_fd, ns_fd};
    while (!stop) {
        int timeout_ms = 100;
        for (const auto* d : {&up, &down})
            if (!d->queue.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d->queue.front().due - Clock::now());
                timeout_ms = std::clamp(static_cast<int>(left.count()) + 1, 0, timeout_ms);
            }
        pollfd fds[] = {{ns_fd, POLLIN, 0}, {host_fd, POLLIN, 0}};
        ::poll(fds, 2, timeout_ms);  // a signal ends the wait early, which is as good
        if (fds[0].revents & POLLIN) take(up, shape, random);
        if (fds[1].revents & POLLIN) take(down, shape, random);
        deliver(up);
        deliver(down);
    }
    return 0;
}
