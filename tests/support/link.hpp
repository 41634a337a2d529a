// An emulated link between the host and a network namespace made for one test (the link
// emulator of tests/tools): delay, jitter, loss, a rate cap and blackouts on real TCP. The
// namespace and the emulator go with the object, also when the test fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "support/process.hpp"

namespace tarnvale::test {

struct LinkShape {
    int delay_ms = 0;  // each way
    int jitter_ms = 0;
    double loss_percent = 0;  // each way
    int rate_kbit = 0;        // 0: no cap
};

class EmulatedLink {
public:
    // Why links cannot be made here (not root, no TUN device, no `ip`), or nothing.
    static std::optional<std::string> unavailable();

    explicit EmulatedLink(LinkShape shape);  // throws when the link does not come up
    ~EmulatedLink();
    EmulatedLink(const EmulatedLink&) = delete;
    EmulatedLink& operator=(const EmulatedLink&) = delete;

    // The host's end, where a hub bound to every address is reached from the namespace.
    const std::string& host_address() const { return host_address_; }
    // A TCP connection made inside the namespace to `address` (the host's end by default).
    Connection connect(unsigned short port, const std::string& address = {}) const;
    // `binary` and `args` as a Process runs them inside the namespace.
    std::vector<std::string> inside(const std::string& binary, std::vector<std::string> args) const;
    const std::string& ip() const { return ip_; }

    // While on, every packet either way is lost.
    void blackout(bool on);

private:
    std::string ip_, netns_, host_address_, ns_address_;
    std::unique_ptr<Process> emulator_;
};

}  // namespace tarnvale::test
