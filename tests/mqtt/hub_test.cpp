// The uplink in the whole process: a station's frames reach the broker, and a URI that cannot
// be used leaves everything else serving.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "mqtt/records/records.hpp"
#include "runtime/base64.hpp"
#include "support/broker.hpp"

namespace tarnvale::test {
namespace {

namespace net = boost::asio;

// A station mounted on the hub's caster port; the hub has answered when this returns.
class Station {
public:
    Station(const std::string& port, const std::string& mountpoint) : socket_(ioc_) {
        socket_.connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))});
        net::write(socket_, net::buffer("POST /" + mountpoint + " HTTP/1.1\r\nAuthorization: Basic " +
                                        runtime::base64_encode("admin:pw") + "\r\n\r\n"));
        std::string response(19, '\0');
        net::read(socket_, net::buffer(response));
        EXPECT_EQ(response, "HTTP/1.1 200 OK\r\n\r\n");
    }
    void send(const Bytes& bytes) { net::write(socket_, net::buffer(bytes)); }

private:
    net::io_context ioc_;
    net::ip::tcp::socket socket_;
};

TEST(Hub, PublishesStationsToTheirTopicsAndNeverShowsTheBrokerPassword) {
    Broker broker;
    Subscriber subscriber(broker.port());
    auto env = base_env();
    // An empty client_id cannot hold a persistent session: the hub uses a generated one.
    env["TVL_MQTT_URI"] = broker.uri("hub:s3cret@") + "?client_id=";
    env["TVL_MQTT_TOPIC_PREFIX"] = "hub/test";
    env["TVL_MQTT_NBGATEWAY_BINDINGS"] = "BOUND:hub/a,hub/b";
    env["TVL_MQTT_INTERVAL"] = "0.1";
    env["TVL_LOG"] = "trace";
    Process hub(env);
    ASSERT_TRUE(hub.wait_for_line("Connected to MQTT broker")) << hub.out();
    EXPECT_TRUE(hub.wait_for_line(" WARN tarnvale::mqtt: The MQTT URI gives an empty client_id")) << hub.out();
    ASSERT_TRUE(hub.wait_for_line("TCP Server listening")) << hub.out();

    Station bound(env["TVL_TCP_PORT"], "BOUND");
    bound.send(reference_station_frame());
    ASSERT_TRUE(subscriber.wait_for_messages(2, 10s)) << hub.out();
    Station unbound(env["TVL_TCP_PORT"], "UNBOUND");
    unbound.send(reference_station_frame());
    ASSERT_TRUE(subscriber.wait_for_messages(3, 10s)) << hub.out();

    mqtt::UplinkState state{5, 0};
    const auto record = mqtt::compose_record(state, reference_station_frame());
    EXPECT_EQ(subscriber.messages(), (std::vector<Subscriber::Message>{
                                         {"hub/a", record}, {"hub/b", record}, {"hub/test", record}}));

    // A second station on UNBOUND is standby and shares its uplink: the active one's next frame
    // is one record, not one per station. BOUND's next frame marks the end of the wait.
    Station standby(env["TVL_TCP_PORT"], "UNBOUND");
    unbound.send(reference_station_frame());
    ASSERT_TRUE(subscriber.wait_for_messages(4, 10s)) << hub.out();
    bound.send(reference_station_frame());
    ASSERT_TRUE(subscriber.wait_for_messages(6, 10s)) << hub.out();
    const auto messages = subscriber.messages();
    EXPECT_EQ(std::ranges::count(messages, std::string("hub/test"), &Subscriber::Message::topic), 2) << hub.out();
    hub.kill();
    EXPECT_EQ(hub.out().find("s3cret"), std::string::npos);
    EXPECT_EQ(hub.err().find("s3cret"), std::string::npos);
}

TEST(Hub, AnUnusableUriIsLoggedOnceAndEverythingElseServes) {
    const struct {
        const char* uri;
        const char* line;
    } cases[] = {
        {"localhost:1883", "ERROR tarnvale::mqtt: Invalid MQTT URI: Some(Invalid host)"},
        {"mqtt://hub:s3cret@:1883", "ERROR tarnvale::mqtt: Invalid MQTT URI: Some(Invalid host)"},
        {"broker.example", "ERROR tarnvale::mqtt: Invalid MQTT URI: Some(relative URL without a base)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto env = base_env();
        env["TVL_MQTT_URI"] = c.uri;
        env["TVL_MQTT_INTERVAL"] = "0.05";
        env["TVL_LOG"] = "info";
        Process hub(env);
        ASSERT_TRUE(hub.wait_for_line(c.line)) << hub.out();
        ASSERT_TRUE(hub.wait_for_line("TCP Server listening")) << hub.out();
        Station station(env["TVL_TCP_PORT"], "STN");
        station.send(reference_station_frame());
        ASSERT_TRUE(hub.wait_for_line("mounted at STN")) << hub.out();
        // Six intervals without a publishing cycle: the uplink is off, not failing per message.
        EXPECT_FALSE(hub.wait_for_line("Composed.", 300ms)) << hub.out();
        EXPECT_FALSE(hub.wait_exit(0ms));
        hub.kill();
        const auto out = hub.out();
        EXPECT_EQ(out.find("s3cret"), std::string::npos);
        EXPECT_EQ(out.find(c.line), out.rfind(c.line)) << "logged once";
        EXPECT_NE(out.find("MQTT uplink is off"), std::string::npos);
    }
}

}  // namespace
}  // namespace tarnvale::test
