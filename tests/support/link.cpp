/*
 * Sets up a network namespace and an emulator process that joins it to the host, and opens sockets
 * inside it. The constructor creates the namespace before the emulator, which is given its name;
 * teardown goes the other way round. Blackouts are switched by signals to the running emulator.
 */
#include "support/link.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <filesystem>

#include "support/programs.hpp"
#include "support/tools.hpp"

namespace tarnvale::test {

std::optional<std::string> EmulatedLink::unavailable() {
    if (::geteuid() != 0) return "links need root";
    if (!std::filesystem::exists("/dev/net/tun")) return "no /dev/net/tun";
    try {
        find_program("ip");
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::nullopt;
}

EmulatedLink::EmulatedLink(LinkShape shape) : ip_(find_program("ip")) {
    // Names and addresses of their own for every link of every test process; addresses from
    // the range set aside for testing networks.
    static std::atomic<unsigned> made{0};
    const auto pid = static_cast<unsigned>(::getpid());
    const auto n = made++;
    const auto tag = std::to_string(pid) + "x" + std::to_string(n);
    netns_ = "tvl-link-" + tag;
    // Process 1000 making its third link (n = 2) gets slot 16002, which is 62 * 256 + 130, so its
    // addresses end in 62.130.
    const auto slot = (pid * 16 + n) % 65536;
    const auto suffix = std::to_string(slot / 256) + "." + std::to_string(slot % 256);
    host_address_ = "198.18." + suffix;
    ns_address_ = "198.19." + suffix;
    if (run_command(ip_ + " netns add " + netns_).status != 0) throw std::runtime_error("ip netns add " + netns_ + " failed");
    const auto number = [](double v) { return std::to_string(v); };
    emulator_ = std::make_unique<Process>(
        std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
        std::vector<std::string>{netns_, "tvh" + tag, "tvn" + tag, host_address_, ns_address_,
                                 std::to_string(shape.delay_ms), std::to_string(shape.jitter_ms),
                                 number(shape.loss_percent), std::to_string(shape.rate_kbit)},
        TARNVALE_LINK_EMULATOR);
    // A constructor that throws gets no destructor call, so the emulator and namespace are removed
    // here by hand. Its error text is fetched first, while the process object still exists.
    if (!emulator_->wait_for_line("ready", 30s)) {
        const auto err = emulator_->err();
        emulator_.reset();
        run_command(ip_ + " netns delete " + netns_);
        throw std::runtime_error("the link emulator did not start: " + err);
    }
}

EmulatedLink::~EmulatedLink() {
    if (emulator_) {
        ::kill(emulator_->pid(), SIGTERM);
        // Gives the emulator time to finish after SIGTERM before its object and then the namespace
        // go.
        emulator_->wait_exit(10s);
        emulator_.reset();
    }
    run_command(ip_ + " netns delete " + netns_);
}

// setns moves only the calling thread, so a short-lived thread enters the namespace and the caller
// stays in its own. The returned Connection owns the socket.
Connection EmulatedLink::connect(unsigned short port, const std::string& address) const {
    int fd = -1, error = 0;
    // The namespace is a thread's: a socket keeps the one it was made in.
    std::thread([&] {
        const int ns = ::open(("/var/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            // errno belongs to this thread, so it is copied out for the caller to throw after the
            // join.
            error = errno;
            if (ns >= 0) ::close(ns);
            return;
        }
        ::close(ns);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, (address.empty() ? host_address_ : address).c_str(), &addr.sin_addr);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            error = errno;
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }).join();
    if (fd < 0) throw std::system_error(error, std::generic_category(), "connect in " + netns_);
    return Connection(fd);
}

// Returns arguments for the `ip` program, so they are to be run with ip() as the binary.
std::vector<std::string> EmulatedLink::inside(const std::string& binary, std::vector<std::string> args) const {
    args.insert(args.begin(), {"netns", "exec", netns_, binary});
    return args;
}

// Only sends the signal and returns; it does not wait for the emulator to act on it.
void EmulatedLink::blackout(bool on) { ::kill(emulator_->pid(), on ? SIGUSR1 : SIGUSR2); }

}  // namespace tarnvale::test
