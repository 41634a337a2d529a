// An upstream caster played on loopback, for the relay's tests: answers "GET / " with its
// sourcetable, refuses the mountpoints it is told to with a reply that echoes the request, and
// keeps other requests open as streams for the test to take and feed.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace tarnvale::test {

class FakeUpstream {
public:
    // A download the upstream accepted: its connection and its request head.
    struct Stream {
        Connection connection;
        std::string head;
    };

    FakeUpstream(std::string table, std::set<std::string> refused = {});
    ~FakeUpstream();

    unsigned short port() const { return caster_.port(); }

    // When each request for `mount` ("" for the sourcetable) was read.
    std::vector<std::chrono::steady_clock::time_point> requests(const std::string& mount) const;
    // The oldest accepted download of `mount` not taken yet, waiting up to `timeout` for one.
    std::optional<Stream> take_stream(const std::string& mount, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void serve();

    const std::string table_;
    const std::set<std::string> refused_;
    FakeCaster caster_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> requests_;
    std::map<std::string, std::deque<Stream>> streams_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tarnvale::test
