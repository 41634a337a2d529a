// A real mosquitto broker for tests, on a free loopback port with its own config in a temp
// directory, stopped by PID; and a subscriber that collects what the broker delivers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;

namespace tarnvale::test {

class Broker {
public:
    struct User {
        std::string name;
        std::string password;
    };

    // Starts the broker; with `user` it accepts only that user, else anyone. `extra_config`
    // is appended to its config file (a bridge, say).
    explicit Broker(std::optional<User> user = std::nullopt, const std::string& extra_config = "");
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    unsigned short port() const { return port_; }
    // "mqtt://" + userinfo + "127.0.0.1:<port>"; `userinfo` ends with '@' when given.
    std::string uri(const std::string& userinfo = "") const;

    // Stops it (SIGTERM, then SIGKILL after a deadline) and starts it again on the same port.
    void stop();
    void start();
    // What the broker wrote to its log.
    std::string log() const;

private:
    std::filesystem::path dir_;
    unsigned short port_;
    pid_t pid_ = -1;
};

// A client subscribed to `filter` that keeps every message it receives, and resubscribes
// after the broker comes back.
class Subscriber {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool operator==(const Message&) const = default;
    };

    // Returns once subscribed; throws when that does not happen within a few seconds.
    explicit Subscriber(unsigned short port, const std::string& filter = "#");
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    std::vector<Message> messages() const;
    // Waits until at least `count` messages have arrived.
    bool wait_for_messages(std::size_t count, std::chrono::milliseconds timeout);
    // Waits until the subscription has been made `count` times (once per connection).
    bool wait_for_subscriptions(std::size_t count, std::chrono::milliseconds timeout);

private:
    mosquitto* client_ = nullptr;
    std::string filter_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    std::size_t subscriptions_ = 0;
};

}  // namespace tarnvale::test
