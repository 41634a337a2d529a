/*
 * Plays a caster on a thread of its own, taking one connection at a time and choosing the reply by
 * the mountpoint in the request line. Request times and accepted streams pass to the test thread
 * through maps under one mutex.
 */
#include "support/upstream.hpp"

#include "support/process.hpp"

namespace tarnvale::test {

using namespace std::chrono_literals;

// The thread is the last member declared, so everything serve() uses exists before it starts.
FakeUpstream::FakeUpstream(std::string table, std::set<std::string> refused)
    : table_(std::move(table)), refused_(std::move(refused)), thread_([this] { serve(); }) {}

FakeUpstream::~FakeUpstream() {
    // The flag is read between turns of the loop, so the join waits for the turn in progress.
    stop_ = true;
    thread_.join();
}

std::vector<std::chrono::steady_clock::time_point> FakeUpstream::requests(const std::string& mount) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(mount);
    return it == requests_.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
}

std::optional<FakeUpstream::Stream> FakeUpstream::take_stream(const std::string& mount, std::chrono::milliseconds timeout) {
    std::optional<Stream> taken;
    wait_until(timeout, [&] {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(mount);
        if (it == streams_.end() || it->second.empty()) return false;
        // Ownership of the connection moves to the caller before the emptied entry is dropped.
        taken.emplace(std::move(it->second.front()));
        it->second.pop_front();
        return true;
    });
    return taken;
}

void FakeUpstream::serve() {
    for (int i = 0; i < 10'000 && !stop_; ++i) {
        auto client = caster_.accept(50ms);
        if (!client) continue;
        const auto head = client->read_until("\r\n\r\n", 2s);
        if (!head || !head->starts_with("GET /")) continue;
        // In "GET /ABC HTTP/1.1" the next space is at 8, so 8 - 5 = 3 characters give "ABC"; "GET
        // / " gives an empty mount.
        const auto mount = head->substr(5, head->find(' ', 5) - 5);
        std::lock_guard lock(mutex_);
        // Recorded before the reply goes out, so a client that has its answer is already counted.
        requests_[mount].push_back(std::chrono::steady_clock::now());
        if (mount.empty()) {
            client->send("SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\n" + table_);
        } else if (refused_.contains(mount)) {
            client->send("HTTP/1.1 401 Unauthorized\r\n\r\n" + *head);
        } else {
            client->send("ICY 200 OK\r\n\r\n");
            streams_[mount].push_back({std::move(*client), *head});
        }
    }
}

}  // namespace tarnvale::test
