#include "udp/udp.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sources/sources.hpp"
#include "support/hub.hpp"
#include "support/frames.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace tarnvale::udp {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using test::Bytes;
using udp_socket = net::ip::udp::socket;

// The receiver on a loopback port, run by one worker thread; it feeds the process-wide registry.
class UdpReceiver : public ::testing::Test {
protected:
    void start(const std::string& address) { start_udp_receiver(*hub_, address, 50ms); }
    sources::SourceRegistry& registry() { return hub_->registry(); }

    // Starts the receiver on a free port and waits until it listens.
    void listen() {
        port_ = test::free_udp_port();
        start(address());
        ASSERT_TRUE(log_->wait_for("UDP Server listening on " + address()));
    }

    std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

    udp_socket make_sender() {
        return udp_socket(client_ioc_, net::ip::udp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    }

    void send(udp_socket& sender, std::span<const std::uint8_t> payload) {
        sender.send_to(net::buffer(payload.data(), payload.size()),
                       {net::ip::make_address_v4("127.0.0.1"), port_});
    }

    // Frames published on "udp" until `count` have arrived or the deadline passed.
    static std::vector<Bytes> frames_of(sources::BatchReceiver& receiver, std::size_t count) {
        std::vector<Bytes> frames;
        test::wait_until(5s, [&] {
            while (auto message = receiver.try_recv())
                if (const auto* batch = std::get_if<rtcm::SharedBatch>(&*message))
                    for (std::size_t i = 0; i < (*batch)->frame_count(); ++i)
                        frames.emplace_back((*batch)->frame(i).begin(), (*batch)->frame(i).end());
            return frames.size() >= count;
        });
        return frames;
    }

    std::shared_ptr<test::LogCapture> log_ = test::LogCapture::install();
    test::IoThread io_;
    std::unique_ptr<hub::Hub> hub_ = test::make_hub();
    net::io_context client_ioc_;
    unsigned short port_ = 0;
};

// A station 12.5 m above the ellipsoid where the equator meets the prime meridian.
const Bytes station = test::make_position_frame(1005, 63'781'495'000, 0, 0);

TEST_F(UdpReceiver, EachSenderIsASourceAndOneIsForwardedAtATime) {
    listen();
    registry().set_takeover_silence(300ms);
    const Bytes descriptor = test::make_frame(1033, 20);
    const Bytes other_station = test::make_position_frame(1006, 1, 2, 3);
    auto first = make_sender(), second = make_sender();
    const auto peer = [](const udp_socket& s) { return fmt::format("127.0.0.1:{}", s.local_endpoint().port()); };
    auto receiver = registry().subscribe("udp", io_.executor());

    // One sender's frame split over two datagrams is whole; a second sender is standby, its
    // data dropped (datagrams on one socket are read in the order they came).
    send(first, Bytes(station.begin(), station.begin() + 10));
    send(second, test::concat({other_station, descriptor}));
    send(first, Bytes(station.begin() + 10, station.end()));
    send(first, descriptor);
    EXPECT_EQ(frames_of(receiver, 2), (std::vector<Bytes>{station, descriptor}));
    EXPECT_TRUE(log_->wait_for(
        fmt::format("Mountpoint udp has more than one source: {} joins {}", peer(second), peer(first))));
    const auto position = registry().get_position("udp");
    ASSERT_TRUE(position);
    EXPECT_NEAR(position->latitude, 0, 1e-9);
    EXPECT_NEAR(position->longitude, 0, 1e-9);
    EXPECT_NEAR(position->height, 12.5, 1e-3);

    // The first falls silent: the second takes over, its stream led by its last position.
    const auto took_over =
        fmt::format(R"(Mountpoint "udp": {} takes over from {}, silent for 0.3 s)", peer(second), peer(first));
    for (int i = 0; i < 100 && log_->count(took_over) == 0; ++i) {
        send(second, descriptor);
        log_->wait_for(took_over, 100ms);
    }
    const auto frames = frames_of(receiver, 2);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0], other_station);
    EXPECT_EQ(frames[1], descriptor);
}

TEST_F(UdpReceiver, HandsOverEveryDatagramWhole) {
    listen();
    auto sender = make_sender();
    const auto from = fmt::format("127.0.0.1:{}", sender.local_endpoint().port());
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'507}}) {
        SCOPED_TRACE(size);
        const auto before = sources::now_millis();
        send(sender, Bytes(size, 0x42));
        EXPECT_TRUE(log_->wait_for(fmt::format("UDP Received {} bytes from {}", size, from)));
        // Even a datagram that completes no frame stamps the last-data time.
        EXPECT_TRUE(test::wait_until(5s, [&] {
            const auto sources = registry().copy_source_table();
            const auto udp = sources.find("udp");
            return udp != sources.end() && udp->second >= before;
        }));
    }
}

TEST_F(UdpReceiver, RetriesTheBindUntilThePortIsFree) {
    auto holder = std::make_unique<udp_socket>(make_sender());
    port_ = holder->local_endpoint().port();
    start(address());
    const auto failed = fmt::format("Failed to bind to {}: Address already in use", address());
    EXPECT_TRUE(test::wait_until(5s, [&] { return log_->count(failed) >= 2; })) << "no retry";
    holder.reset();
    EXPECT_TRUE(log_->wait_for("UDP Server listening on " + address()));

    start("127.0.0.1:udp");
    EXPECT_TRUE(log_->wait_for("Failed to bind to 127.0.0.1:udp: invalid port value"));
}

TEST_F(UdpReceiver, TakesDatagramsOnlyFromAllowedSenders) {
    // Both senders are on loopback: 127.0.0.1 is allowed by each list, 127.0.0.2 by none.
    const auto denied_line = "UDP datagrams from 127.0.0.2 dropped: the sender is not in TVL_UDP_ALLOW (1 dropped in all)";
    const Bytes descriptor = test::make_frame(1033, 20);
    std::size_t hubs = 0;
    for (const char* allow : {"127.0.0.1", "192.0.2.0/24, ::ffff:127.0.0.1", "127.0.0.0/31", "2001:db8::/32,127.0.0.1/32"}) {
        SCOPED_TRACE(allow);
        auto env = test::test_settings();
        env.udp_allow = allow;
        hub_ = test::make_hub(env);
        ++hubs;
        listen();
        auto receiver = registry().subscribe("udp", io_.executor());
        auto denied = udp_socket(client_ioc_, net::ip::udp::endpoint(net::ip::make_address_v4("127.0.0.2"), 0));
        auto allowed = make_sender();
        for (int i = 0; i < 3; ++i) send(denied, station);
        send(allowed, descriptor);
        // The allowed frame comes after the denied ones: when it is through, so are they.
        EXPECT_EQ(frames_of(receiver, 1), std::vector<Bytes>{descriptor});
        EXPECT_EQ(log_->count(denied_line), hubs) << "one line a sender and minute";
        EXPECT_EQ(log_->count("UDP datagrams from 127.0.0.1"), 0u);
    }
}

}  // namespace
}  // namespace tarnvale::udp
