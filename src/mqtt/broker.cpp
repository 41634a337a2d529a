#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "logging/logging.hpp"
#include "mqtt/mqtt.hpp"
#include "runtime/use_tuple.hpp"

namespace tarnvale::mqtt {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

struct Message {
    std::string topic;
    std::shared_ptr<const std::string> payload;
};

std::string_view connack_name(int code) {
    switch (code) {
        case 0: return "Success";
        case 1: return "RefusedProtocolVersion";
        case 2: return "BadClientId";
        case 3: return "ServiceUnavailable";
        case 4: return "BadUserNamePassword";
        case 5: return "NotAuthorized";
        default: return "Unknown";
    }
}

// The kind of a failed connection, with libmosquitto's or the system's wording as detail.
std::string describe_connection_error(int rc, int error_number) {
    switch (rc) {
        case MOSQ_ERR_ERRNO: return fmt::format("Io({})", std::generic_category().message(error_number));
        case MOSQ_ERR_EAI: return fmt::format("Io({})", gai_strerror(error_number));
        case MOSQ_ERR_CONN_LOST: return "Io(connection closed by the broker)";
        case MOSQ_ERR_KEEPALIVE: return "MqttState(no answer from the broker within the keep-alive)";
        case MOSQ_ERR_CONN_REFUSED: return "ConnectionRefused";
        default: return fmt::format("MqttState({})", mosquitto_strerror(rc));
    }
}

bool valid_publish_topic(const std::string& topic) {
    return !topic.empty() && is_mqtt_string(topic) &&
           mosquitto_pub_topic_check2(topic.c_str(), topic.size()) == MOSQ_ERR_SUCCESS;
}

spdlog::level::level_enum level_of_library_line(int level) {
    switch (level) {
        case MOSQ_LOG_ERR: return spdlog::level::err;
        case MOSQ_LOG_WARNING: return spdlog::level::warn;
        case MOSQ_LOG_NOTICE:
        case MOSQ_LOG_INFO: return spdlog::level::info;
        default: return spdlog::level::debug;
    }
}

}  // namespace

// Owns the libmosquitto client and the thread that drives it. Only that thread touches the
// client; publishers meet it through the request channel and the wake-up eventfd.
struct BrokerClient::Driver {
    using Requests = net::experimental::concurrent_channel<void(error_code, Message)>;

    BrokerOptions options;
    std::shared_ptr<spdlog::logger> log = logging::get("tarnvale::mqtt");
    std::shared_ptr<spdlog::logger> library_log = logging::get("tarnvale::mqtt::libmosquitto");
    Requests requests;
    int wake_fd = -1;
    std::atomic<bool> stopping{false};
    // Messages queued and not yet written or lost; counted up before a message is queued.
    std::atomic<std::size_t> unwritten{0};
    // Driver thread only: messages handed to libmosquitto since it last had nothing to write.
    std::size_t handed_over = 0;
    mosquitto* client = nullptr;
    // Driver thread only: CONNACK accepted on the current connection; the refusal code if not.
    bool connected = false;
    int refused = 0;
    std::optional<Message> held;  // taken from the queue, not yet in the client
    logging::Throttled failure_lines;
    std::atomic<std::uint64_t> failed_publishes{0};
    // What `connected` is, for other threads.
    std::atomic<bool> up{false};
    std::thread thread;

    Driver(const net::any_io_executor& executor, BrokerOptions opts)
        : options(std::move(opts)), requests(executor, request_queue_capacity) {
        static std::once_flag library_ready;
        std::call_once(library_ready, [] { mosquitto_lib_init(); });
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        client = mosquitto_new(options.client_id.c_str(), options.clean_session, this);
        if (!client) {
            close(wake_fd);
            throw std::runtime_error("the MQTT client could not be created");
        }
        if (options.credentials)
            mosquitto_username_pw_set(client, options.credentials->username.c_str(),
                                      options.credentials->password.c_str());
        mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_max_inflight_messages_set(client, 100);
        mosquitto_connect_callback_set(client, [](mosquitto*, void* self, int code) {
            static_cast<Driver*>(self)->on_connack(code);
        });
        mosquitto_log_callback_set(client, [](mosquitto*, void* self, int level, const char* text) {
            static_cast<Driver*>(self)->library_log->log(level_of_library_line(level), "{}", text);
        });
        log->info("Connecting to MQTT broker at (\"{}\", {})", options.host, options.port);
        thread = std::thread([this] { run(); });
    }

    ~Driver() {
        stopping = true;
        wake();
        thread.join();
        requests.close();
        mosquitto_destroy(client);
        close(wake_fd);
    }

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
    }

    void on_connack(int code) {
        if (code == 0) {
            connected = true;
            up = true;
            log->info("Connected to MQTT broker");
        } else {
            refused = code;
        }
    }

    void run() {
        while (!stopping) {
            serve_connection();
            pause(options.retry_pause);
        }
    }

    // One connection from connect to failure (logged here) or stop.
    void serve_connection() {
        connected = false;
        refused = 0;
        // getaddrinfo does not take the brackets of an IPv6 literal.
        std::string host = options.host;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        int rc = mosquitto_connect(client, host.c_str(), options.port, static_cast<int>(options.keep_alive.count()));
        while (rc == MOSQ_ERR_SUCCESS) {
            if (connected) hand_over_requests();
            if (!mosquitto_want_write(client)) forget_handed_over();
            pollfd fds[2] = {
                {mosquitto_socket(client), static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0)), 0},
                {wake_fd, POLLIN, 0}};
            // Wakes at least every second for the keep-alive.
            if (poll(fds, 2, 1000) < 0 && errno != EINTR) {
                rc = MOSQ_ERR_ERRNO;
                break;
            }
            if (fds[1].revents) drain_wake_fd();
            if (stopping) {
                mosquitto_disconnect(client);
                return;
            }
            if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(client, 1);
            if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT)) rc = mosquitto_loop_write(client, 1);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(client);
        }
        const int error_number = errno;
        forget_handed_over();  // written or lost with the connection
        up = false;
        if (stopping) return;
        if (refused != 0)
            log->error("Could not connect to mqtt broker: {}", connack_name(refused));
        else
            log->error("MQTT connection error: {}", describe_connection_error(rc, error_number));
    }

    // Moves queued messages into the client while the socket takes them, so that at most one
    // message waits inside libmosquitto and the bound of the request queue holds. A message
    // whose connection was lost on the way waits for the next one.
    void hand_over_requests() {
        while (!mosquitto_want_write(client)) {
            if (!held && !requests.try_receive([&](error_code, Message m) { held = std::move(m); })) return;
            const int rc = mosquitto_publish(client, nullptr, held->topic.c_str(), static_cast<int>(held->payload->size()),
                                             held->payload->data(), 0, false);
            // A socket that failed the write is a lost connection too; the loop reports it.
            if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) return;
            if (rc != MOSQ_ERR_SUCCESS) {
                failed_publishes.fetch_add(1, std::memory_order_relaxed);
                if (const auto count = failure_lines.count())
                    log->warn("{} MQTT message(s) not sent since the last line about it, the last to topic {}: {}", *count,
                              logging::quoted(held->topic), mosquitto_strerror(rc));
            }
            ++handed_over;
            held.reset();
        }
    }

    void forget_handed_over() { unwritten -= std::exchange(handed_over, 0); }

    void drain_wake_fd() const {
        std::uint64_t count;
        [[maybe_unused]] auto n = read(wake_fd, &count, sizeof count);
    }

    // Waits out `duration` unless stopped; wake-ups from publishers do not shorten it.
    void pause(std::chrono::milliseconds duration) const {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        while (!stopping) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd fd{wake_fd, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) > 0) drain_wake_fd();
        }
    }
};

BrokerClient::BrokerClient(const net::any_io_executor& executor, BrokerOptions options)
    : driver_(std::make_unique<Driver>(executor, std::move(options))) {}

BrokerClient::~BrokerClient() = default;

std::uint64_t BrokerClient::failed_publishes() const noexcept {
    return driver_->failed_publishes.load(std::memory_order_relaxed);
}

std::size_t publish_packet_size(std::size_t topic_size, std::size_t payload_size) {
    const std::size_t remaining = 2 + topic_size + payload_size;
    std::size_t length_bytes = 1;
    for (std::size_t r = remaining; r >= 128; r /= 128) ++length_bytes;
    return 1 + length_bytes + remaining;
}

net::awaitable<PublishResult> BrokerClient::publish(std::string topic, std::shared_ptr<const std::string> payload) {
    if (!valid_publish_topic(topic)) co_return PublishResult::invalid_topic;
    if (publish_packet_size(topic.size(), payload->size()) > max_packet_size) co_return PublishResult::too_large;
    // A named message: g++ 12 mishandles the lifetime of temporaries inside co_await.
    Message message{std::move(topic), std::move(payload)};
    ++driver_->unwritten;
    auto [ec] = co_await driver_->requests.async_send(error_code{}, std::move(message), runtime::use_tuple);
    if (ec) {
        --driver_->unwritten;
        co_return PublishResult::closed;
    }
    driver_->wake();
    co_return PublishResult::queued;
}

bool BrokerClient::idle() const { return driver_->unwritten == 0; }
bool BrokerClient::connected() const noexcept { return driver_->up; }

std::shared_ptr<BrokerClient> connect_broker(const net::any_io_executor& executor, const std::string& uri) {
    auto log = logging::get("tarnvale::mqtt");
    auto parsed = broker_options_from_uri(uri);
    if (const auto* error = std::get_if<UriError>(&parsed)) {
        log->error("Invalid MQTT URI: Some({})", error->reason);
        log->error("MQTT uplink is off: no mountpoint will be published");
        return nullptr;
    }
    auto& options = std::get<BrokerOptions>(parsed);
    if (options.client_id.empty()) {
        // A persistent session needs a client id of its own.
        options.client_id = generate_client_id();
        log->warn("The MQTT URI gives an empty client_id, which a persistent session does not allow; using {}",
                  options.client_id);
    }
    try {
        return std::make_shared<BrokerClient>(executor, std::move(options));
    } catch (const std::exception& e) {
        log->error("MQTT uplink is off: {}", e.what());
        return nullptr;
    }
}

}  // namespace tarnvale::mqtt
