// The MQTT broker connection: options from the URI, one client that keeps itself connected,
// and the publish operation of the publishing tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "settings/settings.hpp"

namespace tarnvale::mqtt {

// Largest PUBLISH packet (fixed header included) the client sends.
inline constexpr std::size_t max_packet_size = 10240;
// Bytes of a QoS 0 PUBLISH: fixed header, topic with its length, payload.
std::size_t publish_packet_size(std::size_t topic_size, std::size_t payload_size);
// Messages that may wait between the publishing tasks and the connection.
inline constexpr std::size_t request_queue_capacity = 10;

using settings::Credentials;

struct BrokerOptions {
    std::string host;  // as the URI writes it; an IPv6 literal keeps its brackets
    std::uint16_t port = 1883;
    std::string client_id;
    std::optional<Credentials> credentials;  // only with a non-empty user name
    std::chrono::seconds keep_alive{5};
    bool clean_session = false;
    std::chrono::milliseconds retry_pause{5000};  // after every failed or lost connection
};

// Why a URI was refused, in one line that never quotes the URI (it may hold a password).
struct UriError {
    std::string reason;
};

// Options from a broker URI: host, port (1883 unless written), "client_id" query pair
// (form-decoded; a generated id when absent) and credentials as written, escapes kept.
std::variant<BrokerOptions, UriError> broker_options_from_uri(std::string_view uri);

// Text MQTT carries as a string: no NUL, and UTF-8 as libmosquitto checks it.
bool is_mqtt_string(std::string_view text);

// "tarnvale-collector-" and a fresh 12-byte object id in lower-case hex.
std::string generate_client_id();

enum class PublishResult {
    queued,         // in the request queue; sent once connected
    invalid_topic,  // empty, a wildcard, a NUL or not UTF-8
    too_large,      // the packet would exceed max_packet_size
    closed,         // the client stopped, or the waiting task was cancelled
};

// One connection to one broker, kept up by a thread of its own: libmosquitto's connect and
// name resolution block, and blocking calls never run on the io_context threads. Refused and
// failed connections are logged and retried after `retry_pause`, forever. Messages wait in a
// queue of request_queue_capacity that outlives reconnections; a message whose connection was
// lost while it was handed to the client is sent again on the next one.
// Thread safety: publish may be called from any task; destruction stops the thread.
class BrokerClient {
public:
    BrokerClient(const boost::asio::any_io_executor& executor, BrokerOptions options);
    ~BrokerClient();
    BrokerClient(const BrokerClient&) = delete;
    BrokerClient& operator=(const BrokerClient&) = delete;

    // Queues a QoS 0 PUBLISH without retain, waiting while the queue is full; returns once the
    // message is queued, not once it reached the broker.
    boost::asio::awaitable<PublishResult> publish(std::string topic, std::shared_ptr<const std::string> payload);

    // Messages the client refused after they left the queue, for a cause other than a lost
    // connection (those wait for the next connection).
    std::uint64_t failed_publishes() const noexcept;

    // Whether every message queued so far has been written to the broker's socket (or lost
    // with a connection): what a closing hub waits for.
    bool idle() const;

    // True while a connection is up and its CONNACK accepted.
    bool connected() const noexcept;

private:
    struct Driver;
    std::unique_ptr<Driver> driver_;
};

// A client of the broker named by `uri`. A URI that cannot be used is logged once and gives
// null: the uplink stays off and nothing is published.
std::shared_ptr<BrokerClient> connect_broker(const boost::asio::any_io_executor& executor, const std::string& uri);

}  // namespace tarnvale::mqtt
